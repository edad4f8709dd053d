// Data through the devices in the driver's tests: a generation pattern over
// the origin partition sda1, pread/pwrite from a task of a given name, and a
// started session whose agent I/O threads run only when the test starts them.
//
//     class MyTest : public zel_test::SnapIoFixture {
//           public:
//             MyTest() : SnapIoFixture("my") {}
//     };
//     TEST_F(MyTest, Copies) {
//             std::vector<char> buf = zel_test::pattern(0, 4096, 2);
//             ASSERT_EQ(origin_write(0, buf).n, 4096);
//             run_io_thread();
//             ASSERT_TRUE(wait_written(0));
//     }
#pragma once

#include "driver/chunk.h"
#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/io_thread.h"
#include "driver/session.h"
#include "kernel/core_test_util.h"

// The fixture's unbraced EXPECTs trip -Wdangling-else at -O2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-else"
#include "driver/test_fixture.h"
#pragma GCC diagnostic pop

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zel_test
{

// Name of an ordinary task: not an agent task.
inline constexpr const char *kOrdinary = "reader";

// The byte pattern of generation `gen` at origin partition offset `off`: every
// 8-byte word names its offset and generation, so a misplaced or stale byte
// shows.
inline std::vector<char> pattern(uint64_t off, size_t len, uint64_t gen)
{
        std::vector<char> buf(len);

        for (size_t i = 0; i < len; i += 8) {
                uint64_t w = ((off + i) / 8) * 0x9E3779B97F4A7C15ULL ^ (gen << 56);
                memcpy(&buf[i], &w, 8);
        }
        return buf;
}

// Result of one system call made by another task.
struct io_result {
        ssize_t n;
        int err;
};

// Opens `path`, preads or pwrites `len` bytes at `pos` from a task named
// `comm`, and closes again. Sleeps until that task has ended.
inline io_result io_as(const char *comm, const std::string &path, bool write, off_t pos, void *buf,
                       size_t len)
{
        io_result r = {-1, 0};
        zel::task_thread t(comm, [&] {
                int fd = sys_open(path.c_str(), O_RDWR);
                if (fd < 0) {
                        r.err = errno;
                        return;
                }
                errno = 0;
                r.n = write ? sys_pwrite(fd, buf, len, pos) : sys_pread(fd, buf, len, pos);
                r.err = r.n < 0 ? errno : 0;
                sys_close(fd);
        });
        t.join();
        return r;
}

// Writes generation `gen` over the whole origin partition sda1, from the
// calling task.
inline void fill_origin(uint64_t gen)
{
        std::vector<char> all = pattern(0, kPart1Sectors << 9, gen);
        int fd = sys_open("/dev/sda1", O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(sys_pwrite(fd, all.data(), all.size(), 0), (ssize_t)all.size());
        sys_close(fd);
}

// A started session on sda1 (filled with generation 1) whose I/O threads run
// only when the test starts them, each with its own backing file. `name`
// names the backing files: /tmp/zel_<name>_test for the session,
// /tmp/zel_<name>_<pid>_<n> for I/O thread n.
class SnapIoFixture : public DriverFixture
{
      public:
        explicit SnapIoFixture(const char *name) : name_(name) {}

      protected:
        void SetUp() override
        {
                DriverFixture::SetUp();
                if (HasFatalFailure())
                        return;
                // The I/O threads' 5-second wait for more copies passes quickly.
                time_set_scale(1000);
                ASSERT_NO_FATAL_FAILURE(fill_origin(1));
                id_ = start(part_dev(1), ("/tmp/zel_" + name_ + "_test").c_str());
                ASSERT_EQ(id_, 1);
                cs_ = get_blkdev_replica(id_)->cs;
        }

        void TearDown() override
        {
                if (id_ > 0) {
                        EXPECT_EQ(stop(id_), 0);
                }
                for (auto &t : io_)
                        t->join();
                for (size_t i = 0; i < files_.size(); i++) {
                        sys_close(file_fds_[i]);
                        unlink(files_[i].c_str());
                }
                DriverFixture::TearDown();
        }

        // Starts one more I/O thread of session `id` (0: the fixture's) and
        // waits until it has its slot.
        void run_io_thread(int id = 0)
        {
                struct cow_session *cs = id ? get_blkdev_replica(id)->cs : cs_;
                int n = atomic_read(&cs->thread_info->io_threads_started);
                std::string path = "/tmp/zel_" + name_ + "_" + std::to_string(getpid()) + "_" +
                                   std::to_string(io_.size());
                int fd = sys_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
                ASSERT_GE(fd, 0);
                files_.push_back(path);
                file_fds_.push_back(fd);
                buffers_.push_back(std::make_unique<char[]>(kBuffer));
                struct zq_thread_info ti = {n, id ? id : id_, fd, (int32_t)kBuffer,
                                            (uint64_t)(uintptr_t)buffers_.back().get()};
                // The handler itself: the command enters it and stays there
                // until the session stops.
                io_.push_back(std::make_unique<zel::task_thread>(
                    "kor-io", [ti] { handel_RunIOThread((unsigned long)&ti); }));
                for (int i = 0; i < 10000; i++) {
                        if (atomic_read(&cs->thread_info->io_threads_started) > n)
                                return;
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                FAIL() << "I/O thread did not register";
        }

        // True once chunk `c` has no in-flight record in session `cs` (NULL:
        // the fixture's): its copy is written.
        bool wait_written(sector_t c, struct cow_session *cs = nullptr)
        {
                if (!cs)
                        cs = cs_;
                for (int i = 0; i < 10000; i++) {
                        struct if_chunk *ic = get_and_inc_if(cs, c);
                        if (!ic)
                                return true;
                        put_and_dec_if(cs, ic);
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                return false;
        }

        // The copy record of chunk `c`, or NULL.
        struct cow_chunk *copy_of(sector_t c)
        {
                unsigned long flags;
                spin_lock_irqsave(&cs_->chunk_lock, flags);
                struct cow_chunk *cc = get_cow_chunk(&cs_->chunk_table, c);
                spin_unlock_irqrestore(&cs_->chunk_lock, flags);
                return cc;
        }

        // `len` bytes at chunk byte `off` of chunk `c` as its backing file holds them.
        std::vector<char> backing(sector_t c, size_t off, size_t len)
        {
                std::vector<char> buf(len);
                struct cow_chunk *cc = copy_of(c);
                EXPECT_NE(cc, nullptr);
                if (!cc)
                        return buf;
                EXPECT_GE(cc->thread, 0);
                EXPECT_EQ(pread(file_fds_.at((size_t)cc->thread), buf.data(), len,
                                (off_t)(cc->new_chunk * COW_CHUNK_SIZE + off)),
                          (ssize_t)len);
                return buf;
        }

        // True once the session has no user left (bounded, ~20 s of host
        // time): a snapshot read drops its user just after its completion,
        // and the watchdog holds one while it probes; a leaked user stays.
        bool users_drained()
        {
                return eventually([this] { return get_users(cs_) == 0; });
        }

        io_result snap(const char *comm, bool write, off_t pos, std::vector<char> &buf)
        {
                return io_as(comm, "/dev/zel1", write, pos, buf.data(), buf.size());
        }
        io_result origin_write(off_t pos, std::vector<char> &buf)
        {
                return io_as("writer", "/dev/sda1", true, pos, buf.data(), buf.size());
        }

        long origin_reads()
        {
                struct disk_stats st;
                sd_disk_get_stats(ramdisk_sd(rd_), &st);
                return st.reads;
        }

        // One page: every staged page fills the buffer and is written out at
        // once, so the backing file itself can be checked.
        static constexpr size_t kBuffer = 4096;
        const std::string name_;
        int id_ = -1;
        struct cow_session *cs_ = nullptr;
        std::vector<std::unique_ptr<zel::task_thread>> io_;
        std::vector<std::string> files_;
        std::vector<int> file_fds_;
        std::vector<std::unique_ptr<char[]>> buffers_;
};

// Sets the read slots of session `cs` aside for its lifetime, so that the
// session's snapshot reads register on read nodes, as they do when the slots
// could not be allocated or are all busy; gives them back at the end (before
// the session stops, which frees them). No read may hold a slot meanwhile.
class no_read_slots
{
      public:
        explicit no_read_slots(struct cow_session *cs) : cs_(cs), rslots_(cs->rslots)
        {
                cs_->rslots = nullptr;
        }
        ~no_read_slots()
        {
                give_back();
        }
        no_read_slots(const no_read_slots &) = delete;
        no_read_slots &operator=(const no_read_slots &) = delete;
        void give_back()
        {
                if (rslots_)
                        cs_->rslots = rslots_;
                rslots_ = nullptr;
        }

      private:
        struct cow_session *cs_;
        struct read_slots __percpu *rslots_;
};

} // namespace zel_test
