// host_ceiling: what this machine gives a first write at most, without the
// layer or the driver. Each of N threads takes its share of the 4096 chunks of
// a 256 MiB region of memory (the RAM disk) in shuffled order and, per chunk,
// does the host-level work of a first write: read the chunk's 64 KiB (copy it
// into pages), copy those pages twice (into an I/O thread's bounce buffer,
// then into its staging buffer), pwrite the staging buffer into a file of its
// own (in the bench's backing-file directory,
// $ZEL_BENCH_DIR or /tmp), and write 4 KiB into the region. It prints the
// rate with 1 thread and with N, and their ratio, for the whole work and for
// the memory part and the file part alone, so that a ratio short of what the
// driver is asked for shows which of the two this machine cannot scale.
//
//   host_ceiling [--threads N] [--reps R] [--passes P] [--batch B]
//
// B chunks are staged before one pwrite of them all (default 1; the driver's
// I/O threads stage up to 16, their 1 MiB buffer).
// (default 8 threads, 5 repetitions of each, 1 pass over the region per run
// as in the driver's benchmark, 16 for the memory part alone, which is
// too short otherwise; the 1-thread and N-thread runs alternate).
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr size_t kChunk = 65536;
constexpr size_t kIo = 4096;
constexpr size_t kRegion = 256u << 20;
constexpr size_t kChunks = kRegion / kChunk;

enum class work { all, memory, file };

const char *work_name(work w)
{
        return w == work::all      ? "first write (64K read, 2 copies, 64K pwrite, 4K write)"
               : w == work::memory ? "memory only (64K read, 2 copies, 4K write)"
                                   : "file only (64K pwrite)";
}

// The region's bytes, and the chunk order every run visits.
std::vector<unsigned char> region(kRegion);
std::vector<size_t> order;
int passes = 1;
int batch = 1; // chunks staged per pwrite

// One thread's share: chunks k, k + n, ... of `order`, into file `fd`.
// Returns false on a short pwrite.
bool run_share(work w, int k, int n, int fd)
{
        std::vector<unsigned char> pages(kChunk), bounce(kChunk), buf(kIo, 0x77);
        std::vector<unsigned char> staging(kChunk * (size_t)batch);
        size_t staged = 0;
        std::mt19937_64 r(8 + (unsigned)k);
        size_t runs = (size_t)passes * (w == work::memory ? 16 : 1);
        off_t pos = 0;

        for (size_t j = (size_t)k; j < kChunks * runs; j += (size_t)n) {
                size_t c = order[j % kChunks];
                if (w != work::file) {
                        memcpy(pages.data(), &region[c * kChunk], kChunk);
                        memcpy(bounce.data(), pages.data(), kChunk);
                        memcpy(&staging[staged * kChunk], bounce.data(), kChunk);
                }
                if (w != work::memory && ++staged == (size_t)batch) {
                        size_t len = staged * kChunk;
                        if (pwrite(fd, staging.data(), len, pos) != (ssize_t)len)
                                return false;
                        pos += (off_t)len;
                        staged = 0;
                }
                if (w == work::memory)
                        staged = (staged + 1) % (size_t)batch;
                if (w != work::file)
                        memcpy(&region[c * kChunk + (r() % (kChunk / kIo)) * kIo], buf.data(), kIo);
        }
        return true;
}

// Chunks per second of one run with n threads, each with a fresh file of its
// own under `dir`; negative on an I/O error.
double run(work w, int n, const std::string &dir)
{
        std::vector<int> fds(n);
        std::vector<std::string> paths(n);
        std::vector<std::thread> ts;
        std::vector<char> ok(n, 1);

        for (int k = 0; k < n; k++) {
                paths[k] = dir + "/ceiling." + std::to_string(k);
                fds[k] = open(paths[k].c_str(), O_RDWR | O_CREAT | O_TRUNC | O_EXCL, 0600);
                if (fds[k] < 0) {
                        perror(paths[k].c_str());
                        exit(1);
                }
        }
        auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < n; k++)
                ts.emplace_back([&, k] { ok[k] = run_share(w, k, n, fds[k]); });
        for (auto &t : ts)
                t.join();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (int k = 0; k < n; k++) {
                close(fds[k]);
                unlink(paths[k].c_str());
        }
        if (std::find(ok.begin(), ok.end(), 0) != ok.end())
                return -1;
        return (double)kChunks * (double)passes * (w == work::memory ? 16 : 1) / s;
}

double median(std::vector<double> v)
{
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
        int threads = 8, reps = 5;

        for (int i = 1; i + 1 < argc; i += 2) {
                if (!strcmp(argv[i], "--threads"))
                        threads = atoi(argv[i + 1]);
                else if (!strcmp(argv[i], "--reps"))
                        reps = atoi(argv[i + 1]);
                else if (!strcmp(argv[i], "--passes"))
                        passes = atoi(argv[i + 1]);
                else if (!strcmp(argv[i], "--batch"))
                        batch = atoi(argv[i + 1]);
        }
        if (threads < 1 || reps < 1 || passes < 1 || batch < 1) {
                fprintf(stderr, "usage: host_ceiling [--threads N] [--reps R] [--passes P] "
                                "[--batch B]\n");
                return 2;
        }
        const char *base = getenv("ZEL_BENCH_DIR");
        std::string dir = std::string(base && *base ? base : "/tmp") + "/zel_ceiling.XXXXXX";
        if (!mkdtemp(dir.data())) {
                perror("mkdtemp");
                return 1;
        }
        for (size_t i = 0; i < kRegion; i++)
                region[i] = (unsigned char)(i * 131 + 7);
        order.resize(kChunks);
        for (size_t i = 0; i < kChunks; i++)
                order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937_64(7));

        printf("%-62s %12s %12s %6s\n", "work, median of runs", "1 thread/s", "N threads/s",
               "ratio");
        for (work w : {work::all, work::memory, work::file}) {
                std::vector<double> one, many;
                // Alternate the two so that other load on the machine hits both.
                for (int r = 0; r < reps; r++) {
                        one.push_back(run(w, 1, dir));
                        many.push_back(run(w, threads, dir));
                }
                if (*std::min_element(one.begin(), one.end()) < 0 ||
                    *std::min_element(many.begin(), many.end()) < 0) {
                        fprintf(stderr, "host_ceiling: short pwrite\n");
                        rmdir(dir.c_str());
                        return 1;
                }
                double a = median(one), b = median(many);
                printf("%-62s %12.0f %12.0f %6.2f  (N=%d)\n", work_name(w), a, b, b / a, threads);
        }
        rmdir(dir.c_str());
        return 0;
}
