// 4 KiB sys_pwrite and sys_pread on the RAM disk through its block node,
// sequential and random: the bare layer's cost per request, against which
// the driver's overhead is stated.
#include "kernel/drivers/ramdisk.h"
#include "kernel/machine.h"
#include "kernel/syscalls.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace
{

constexpr sector_t disk_sectors = 16 << 11; // 16 MiB
constexpr off_t disk_pages = (off_t)(disk_sectors / 8);
constexpr size_t io_size = 4096;

// A booted machine with one RAM disk open at /dev/sda for the benchmark's life.
class bench_disk
{
      public:
        bench_disk()
        {
                if (machine_boot())
                        abort();
                struct disk_config cfg = {};
                cfg.nr_sectors = disk_sectors;
                rd_ = ramdisk_create(&cfg);
                if (IS_ERR(rd_))
                        abort();
                fd_ = sys_open("/dev/sda", O_RDWR);
                if (fd_ < 0)
                        abort();
                // Touch every page so reads measure copies, not zero fills.
                std::vector<unsigned char> buf(1 << 20, 0x5a);
                for (off_t pos = 0; pos < disk_pages * (off_t)io_size; pos += (off_t)buf.size())
                        if (sys_pwrite(fd_, buf.data(), buf.size(), pos) != (ssize_t)buf.size())
                                abort();
        }
        ~bench_disk()
        {
                sys_close(fd_);
                ramdisk_destroy(rd_);
                machine_shutdown();
        }
        int fd() const
        {
                return fd_;
        }

      private:
        struct ramdisk *rd_;
        int fd_;
};

// Page numbers in the order a run visits them.
off_t next_page(bool random, off_t i, u64 *state)
{
        if (!random)
                return i % disk_pages;
        *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (off_t)((*state >> 33) % (u64)disk_pages);
}

void run(benchmark::State &state, bool write, bool random)
{
        bench_disk disk;
        std::vector<unsigned char> buf(io_size, 0xa5);
        u64 rng = 42;
        off_t i = 0;
        for (auto _ : state) {
                off_t pos = next_page(random, i++, &rng) * (off_t)io_size;
                ssize_t n = write ? sys_pwrite(disk.fd(), buf.data(), io_size, pos)
                                  : sys_pread(disk.fd(), buf.data(), io_size, pos);
                if (n != (ssize_t)io_size) {
                        state.SkipWithError("short I/O");
                        break;
                }
                benchmark::DoNotOptimize(buf.data());
        }
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)io_size);
        state.SetItemsProcessed((int64_t)state.iterations());
}

void BM_ramdisk_pwrite_seq(benchmark::State &state)
{
        run(state, true, false);
}
void BM_ramdisk_pwrite_random(benchmark::State &state)
{
        run(state, true, true);
}
void BM_ramdisk_pread_seq(benchmark::State &state)
{
        run(state, false, false);
}
void BM_ramdisk_pread_random(benchmark::State &state)
{
        run(state, false, true);
}

BENCHMARK(BM_ramdisk_pwrite_seq);
BENCHMARK(BM_ramdisk_pwrite_random);
BENCHMARK(BM_ramdisk_pread_seq);
BENCHMARK(BM_ramdisk_pread_random);

} // namespace

BENCHMARK_MAIN();
