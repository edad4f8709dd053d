// The I/O thread service as the agent runs it: agent threads (tasks named
// "kor...") enter through the RunIOThread command with real backing files in
// a temporary directory and stay until their session stops or fails. The test
// plays the chunk copier and the snapshot read path: it queues in-flight
// chunks with file-copy descriptors, as they do, and watches them complete.
#include "driver/io_thread.h"

#include "driver/chunk.h"
#include "driver/cow.h"
#include "driver/fc.h"
#include "driver/session.h"
#include "driver/test_fixture.h"

#include "kernel/fs.h"
#include "kernel/mm.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace
{

using zel_test::log_count;

constexpr int kChunk = 65536;
constexpr int kPage = 4096;

// The byte at offset `off` of origin chunk `chunk` as the test's copies hold it.
unsigned char pattern(sector_t chunk, long off)
{
        return (unsigned char)(chunk * 7 + off / 4096 * 3 + off);
}

// One queued descriptor as the test sees it: its request, pages and outcome.
struct unit {
        sector_t chunk;
        int anon;
        struct bio *bio = nullptr;
        std::vector<struct page *> pages;
        std::atomic<int> result{1}; // 1 until end_io ran
        std::atomic<int> seq{-1};   // order of completion
        std::atomic<int> calls{0};

        ~unit()
        {
                bio_put(bio);
                for (struct page *p : pages)
                        __free_page(p);
        }
};

std::atomic<int> g_seq;

void unit_end_io(struct file_copy *fc, int result)
{
        unit *u = (unit *)fc->bio->bi_private;

        u->result = result;
        u->seq = g_seq++;
        u->calls++;
}

// One agent thread inside RunIOThread.
struct agent_io {
        std::atomic<bool> done{false};
        std::atomic<int> result{-100};
        std::unique_ptr<zel::task_thread> thread;
};

class IoThreadTest : public zel_test::DriverFixture
{
      protected:
        void SetUp() override
        {
                DriverFixture::SetUp();
                char tmpl[] = "/tmp/io_thread_test.XXXXXX";
                ASSERT_NE(mkdtemp(tmpl), nullptr);
                dir_ = tmpl;
                buf_ = (char *)mmap(NULL, kBufArea, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                ASSERT_NE(buf_, MAP_FAILED);
                g_seq = 0;
                time_set_scale(1000);
        }

        void TearDown() override
        {
                time_set_scale(1000);
                stop_all();
                for (auto &a : agents_)
                        a->thread->join();
                agents_.clear();
                units_.clear();
                for (int fd : fds_)
                        close(fd);
                for (const std::string &p : paths_)
                        unlink(p.c_str());
                rmdir(dir_.c_str());
                munmap(buf_, kBufArea);
                DriverFixture::TearDown();
        }

        // Starts a session on sda1 and returns its id; cs_ is its record.
        int start_session(u64 bfree = 0)
        {
                auto ssr = zel_test::start_request(part_dev(1), (dir_ + "/cow").c_str());
                ssr->bfree = bfree;
                EXPECT_EQ(ctl(IOCTL_START_ZEL2, ssr.get()), 0);
                id_ = ssr->id;
                down(&workLock);
                cs_ = get_cow_session_by_id(id_);
                up(&workLock);
                EXPECT_NE(cs_, nullptr);
                return id_;
        }

        // A new backing file in the temporary directory, opened by the host.
        int backing_file()
        {
                std::string p = dir_ + "/backing" + std::to_string(paths_.size());
                int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
                EXPECT_GE(fd, 0);
                paths_.push_back(p);
                fds_.push_back(fd);
                return fd;
        }

        // An agent thread that runs RunIOThread with the given record.
        agent_io *run_thread(int agent_id, int session_id, int file_fd, int buffer_size,
                             unsigned long addr)
        {
                auto a = std::make_unique<agent_io>();
                agent_io *ap = a.get();
                int ctl_fd = ctl_fd_;
                a->thread = std::make_unique<zel::task_thread>("kor-io", [=] {
                        struct zq_thread_info zti = {agent_id, session_id, file_fd, buffer_size,
                                                     addr};
                        ap->result = sys_ioctl(ctl_fd, IOCTL_RUN_IO_THREAD, (unsigned long)&zti);
                        ap->done = true;
                });
                agents_.push_back(std::move(a));
                return ap;
        }

        // Thread number `n` of the session, with its own file and a buffer of
        // `size` bytes; returns once it has registered.
        agent_io *add_thread(int size = kPage)
        {
                int n = (int)agents_.size();
                agent_io *a =
                    run_thread(n, id_, backing_file(), size, (unsigned long)(buf_ + n * kBufEach));
                EXPECT_EQ(wait_for_io_thread(id_), 0);
                return a;
        }

        struct io_thread *slot(int i)
        {
                return cs_->thread_info->io_threads[i];
        }

        // Waits until the thread of `a` sleeps in its wait for work. Bounded by
        // the thread reaching its wait.
        void wait_parked(agent_io *a)
        {
                while (__atomic_load_n(&a->thread->task()->state, __ATOMIC_SEQ_CST) !=
                       TASK_INTERRUPTIBLE)
                        yield();
        }

        // A descriptor carrying `pages` pages, its request at `sector`.
        unit *new_unit(sector_t chunk, int anon, int pages, sector_t sector)
        {
                auto u = std::make_unique<unit>();
                u->chunk = chunk;
                u->anon = anon;
                u->bio = bio_alloc(GFP_NOIO, pages);
                EXPECT_NE(u->bio, nullptr);
                u->bio->bi_sector = sector;
                u->bio->bi_bdev = cs_->bdev;
                u->bio->bi_private = u.get();
                for (int i = 0; i < pages; i++) {
                        struct page *p = alloc_page(GFP_KERNEL);
                        unsigned char *d = (unsigned char *)page_address(p);
                        for (int j = 0; j < kPage; j++)
                                d[j] = anon ? 0 : pattern(chunk, i * kPage + j);
                        u->pages.push_back(p);
                        u->bio->bi_io_vec[i] = {p, (unsigned int)kPage, 0};
                }
                u->bio->bi_vcnt = (unsigned short)pages;
                u->bio->bi_size = pages * kPage;
                units_.push_back(std::move(u));
                return units_.back().get();
        }

        // Queues a copy of origin chunk `chunk` as the chunk copier does: a new
        // in-flight record with one descriptor of the whole chunk, its copy
        // record published, both semaphores released, one reference for the
        // queue.
        unit *queue_copy(sector_t chunk)
        {
                unit *u = new_unit(chunk, 0, 16, cs_->part.start_sect + chunk * 128);
                struct cow_chunk *cc = alloc_cow_chunk();
                struct if_chunk *ic = alloc_if_chunk(chunk);
                struct file_copy *fc = alloc_file_copy(cs_);
                unsigned long flags;

                cc->old_chunk = chunk;
                ic->cc = cc;
                ic->created = 1;
                init_fc(fc, cc, u->bio, cs_->chunk_size, cs_->part.start_sect, cs_->sector_shift,
                        unit_end_io, FC_WRITE);
                fc->size = u->bio->bi_size;
                list_add_tail(&fc->fc_list, &ic->fc_list_head);
                add_and_inc_if(cs_, ic);
                spin_lock_irqsave(&cs_->chunk_lock, flags);
                add_cow_chunk(&cs_->chunk_table, cc);
                spin_unlock_irqrestore(&cs_->chunk_lock, flags);
                up(&ic->real_lock);
                up(&ic->virt_lock);
                submit_ic_file_io(ic, cs_);
                return u;
        }

        // Queues a snapshot-device read of one page at byte `off` of a chunk
        // already copied, as the snapshot read path does.
        unit *queue_read(sector_t chunk, long off)
        {
                unsigned long flags;
                spin_lock_irqsave(&cs_->chunk_lock, flags);
                struct cow_chunk *cc = get_cow_chunk(&cs_->chunk_table, chunk);
                spin_unlock_irqrestore(&cs_->chunk_lock, flags);
                EXPECT_NE(cc, nullptr);
                unit *u = new_unit(chunk, 1, 1, chunk * 128 + off / 512);
                struct if_chunk *ic = alloc_anon_if_chunk(cc);
                struct file_copy *fc = alloc_file_copy(cs_);

                init_fc(fc, cc, u->bio, cs_->chunk_size, 0, cs_->sector_shift, unit_end_io,
                        FC_READ);
                list_add_tail(&fc->fc_list, &ic->fc_list_head);
                submit_ic_file_io(ic, cs_);
                return u;
        }

        // Waits until `n` descriptors have completed. Bounded by the service.
        void wait_completed(int n)
        {
                while (g_seq.load() < n)
                        yield();
        }

        int completed()
        {
                return g_seq.load();
        }

        // True when the page of the read `u` holds the chunk's bytes from `off`.
        static bool read_matches(unit *u, long off)
        {
                const unsigned char *d = (const unsigned char *)page_address(u->pages[0]);
                for (int j = 0; j < kPage; j++)
                        if (d[j] != pattern(u->chunk, off + j))
                                return false;
                return true;
        }

        // The slots of backing file `k`: true when slot j holds chunk chunks[j]
        // and the file has exactly those slots.
        bool file_holds(int k, const std::vector<sector_t> &chunks)
        {
                struct stat st;
                if (fstat(fds_[k], &st) || st.st_size != (off_t)chunks.size() * kChunk)
                        return false;
                std::vector<unsigned char> slot(kChunk);
                for (size_t j = 0; j < chunks.size(); j++) {
                        if (pread(fds_[k], slot.data(), kChunk, (off_t)j * kChunk) != kChunk)
                                return false;
                        for (int o = 0; o < kChunk; o++)
                                if (slot[o] != pattern(chunks[j], o))
                                        return false;
                }
                return true;
        }

        static constexpr long kBufEach = 1 << 20;
        static constexpr long kBufArea = 4 * kBufEach;

        std::string dir_;
        char *buf_ = nullptr;
        int id_ = 0;
        struct cow_session *cs_ = nullptr;
        std::vector<std::string> paths_;
        std::vector<int> fds_;
        std::vector<std::unique_ptr<agent_io>> agents_;
        std::vector<std::unique_ptr<unit>> units_;
};

TEST_F(IoThreadTest, ChunksLandInTheSlotsOfTheirThreadsFiles)
{
        start_session();
        for (int i = 0; i < 3; i++)
                add_thread();
        unit *c7 = queue_copy(7);
        queue_copy(8);
        queue_copy(9);
        queue_copy(10);
        wait_completed(4);

        // A fourth thread takes new chunks; chunk 7 stays with thread 1.
        add_thread();
        queue_copy(11);
        unit *r7 = queue_read(7, 8192);
        wait_completed(6);
        EXPECT_EQ(r7->result, 0);
        EXPECT_TRUE(read_matches(r7, 8192));
        EXPECT_EQ(c7->result, 0);

        EXPECT_EQ(stop(id_), 0);
        for (auto &a : agents_) {
                a->thread->join();
                EXPECT_EQ(a->result, 0);
        }
        for (auto &u : units_)
                EXPECT_EQ(u->calls, 1) << u->chunk;
        // No header, 65536-byte slots handed out per thread from 0.
        EXPECT_TRUE(file_holds(0, {9}));
        EXPECT_TRUE(file_holds(1, {7, 10}));
        EXPECT_TRUE(file_holds(2, {8}));
        EXPECT_TRUE(file_holds(3, {11}));
        for (int i = 0; i < 4; i++) {
                char line[128];
                snprintf(line, sizeof(line),
                         "zel: INFO: zel_io: Thread(%d) with user space address %p + %d", i,
                         (void *)(buf_ + i * kBufEach), kPage);
                EXPECT_EQ(log_count(line, 6), 1) << line;
        }
}

TEST_F(IoThreadTest, OriginWriteSavesTheOldChunkInTheBackingFile)
{
        // Chunk 3 of sda1 holds the pattern when the snapshot is taken.
        std::vector<unsigned char> data(kChunk);
        for (int o = 0; o < kChunk; o++)
                data[o] = pattern(3, o);
        ASSERT_EQ(simfs_write(fs_[1], 3 * 128, data.data(), kChunk), 0);
        ASSERT_EQ(sync_filesystem(simfs_super(fs_[1])), 0);
        start_session();
        add_thread();

        // An origin write of one page into chunk 3 after the snapshot.
        std::vector<unsigned char> fresh(kPage, 0xee);
        ASSERT_EQ(simfs_write(fs_[1], 3 * 128 + 8, fresh.data(), kPage), 0);
        ASSERT_EQ(sync_filesystem(simfs_super(fs_[1])), 0);

        EXPECT_EQ(stop(id_), 0);
        agents_[0]->thread->join();
        EXPECT_EQ(agents_[0]->result, 0);
        EXPECT_TRUE(file_holds(0, {3}));
}

TEST_F(IoThreadTest, OneThreadHoldsCopiesBackUntilMoreThanHalfItsShare)
{
        start_session();
        // The 5 s wait lasts far longer than the test, from the thread's
        // first wait on: a wait begun at the fast pace could end mid-test.
        time_set_scale(0.001);
        agent_io *a = add_thread(1 << 20);
        wait_parked(a);

        for (int i = 0; i < 80; i++)
                queue_copy(100 + i);
        wait_parked(a); // woken by each, back asleep after the last
        EXPECT_EQ(completed(), 0);
        EXPECT_EQ(atomic_read(&slot(0)->pending_io), 80);

        queue_copy(180);
        wait_completed(81);
        wait_parked(a);
        EXPECT_EQ(atomic_read(&slot(0)->pending_io), 0);

        // A lone copy waits for the end of the 5 s wait.
        queue_copy(181);
        wait_parked(a);
        EXPECT_EQ(completed(), 81);
        time_set_scale(100000);
        wait_completed(82);
        for (auto &u : units_)
                EXPECT_EQ(u->result, 0);
}

TEST_F(IoThreadTest, SnapshotReadEndsTheWaitAndIsServedAfterOneCopy)
{
        start_session();
        time_set_scale(0.001);
        agent_io *a = add_thread(1 << 20);
        wait_parked(a);
        for (int i = 0; i < 10; i++)
                queue_copy(20 + i);
        wait_parked(a);
        ASSERT_EQ(completed(), 0);

        unit *r = queue_read(20, 4096);
        wait_completed(2);
        wait_parked(a);
        EXPECT_EQ(completed(), 2);
        EXPECT_EQ(units_[0]->seq, 0); // the copy first in the list
        EXPECT_EQ(r->seq, 1);
        EXPECT_EQ(r->result, 0);
        EXPECT_TRUE(read_matches(r, 4096)); // from the dirty window
        EXPECT_EQ(atomic_read(&slot(0)->pending_io), 9);
        EXPECT_EQ(atomic_read(&slot(0)->pending_anon_io), 0);

        // Stop drains the rest.
        time_set_scale(1000);
        EXPECT_EQ(stop(id_), 0);
        a->thread->join();
        EXPECT_EQ(a->result, 0);
        for (auto &u : units_)
                EXPECT_EQ(u->result, 0) << u->chunk;
}

TEST_F(IoThreadTest, SixtyFifthThreadIsTurnedAwaySilently)
{
        start_session();
        int fd = backing_file();
        for (int i = 0; i < ZEL_IO_THREADS; i++) {
                run_thread(i, id_, fd, kPage, (unsigned long)buf_);
                ASSERT_EQ(wait_for_io_thread(id_), 0);
        }
        log_clear();
        agent_io *late = run_thread(64, id_, fd, kPage, (unsigned long)buf_);
        late->thread->join();
        EXPECT_EQ(late->result, 0);
        EXPECT_EQ(zel_test::log_size(), 0);
        // It still counted once on the session's completion.
        EXPECT_EQ(wait_for_io_thread(id_), 0);
        EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads_started), ZEL_IO_THREADS);
        EXPECT_EQ(is_cow_thread(), 0);

        EXPECT_EQ(stop(id_), 0);
        for (auto &ag : agents_) {
                ag->thread->join();
                EXPECT_EQ(ag->result, 0);
        }
}

TEST_F(IoThreadTest, BadDescriptorFailsTheSessionButTheThreadRegisters)
{
        start_session();
        agent_io *a = run_thread(9, id_, 4093, kPage, (unsigned long)buf_);
        EXPECT_EQ(wait_for_io_thread(id_), 0);
        // Failed and with nothing pending, the thread leaves by itself.
        a->thread->join();
        EXPECT_EQ(a->result, 0);
        EXPECT_STREQ(cs_->errorMsg, "FILE ERROR");
        EXPECT_EQ(log_count("zel: ERROR: COW Thread (9) could not get file handel.", 3), 1);
        char line[128];
        snprintf(line, sizeof(line), "zel: ERROR: Didsabling zel session (%d) due to file error.",
                 id_);
        EXPECT_EQ(log_count(line, 3), 1);
        snprintf(line, sizeof(line), "zel: INFO: zel_io: Thread(0) with user space address %p + %d",
                 (void *)buf_, kPage);
        EXPECT_EQ(log_count(line, 6), 1);
        EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads_started), 1);
}

TEST_F(IoThreadTest, ThreadLeavesOnlyOnceNothingOfTheSessionIsPending)
{
        start_session();
        time_set_scale(0.001);
        agent_io *a = add_thread();
        wait_parked(a);
        for (int i = 0; i < 3; i++)
                queue_copy(i);
        // A descriptor a producer still holds keeps the thread serving.
        struct file_copy *held = alloc_file_copy(cs_);

        std::atomic<int> stopped{-100};
        int id = id_;
        zel::task_thread stopper("kor-stop", [&] { stopped = stop(id); });
        wait_completed(3);
        // The thread keeps running its exit test meanwhile; every one is
        // refused while `held` lives.
        usleep(50 * 1000);
        EXPECT_FALSE(a->done);
        EXPECT_EQ(stopped, -100);

        put_file_copy(held, cs_);
        a->thread->join();
        stopper.join();
        EXPECT_EQ(a->result, 0);
        EXPECT_EQ(stopped, 0);
        for (auto &u : units_)
                EXPECT_EQ(u->result, 0);
}

TEST_F(IoThreadTest, QuotaBelowTheFloorEndsTheSessionAndDrainsWithEio)
{
        // No filesystem has this many blocks available.
        start_session(~0ULL);
        // Queued before any thread: all on thread 0, more than M of them.
        for (int i = 0; i < 161; i++)
                queue_copy(i);
        agent_io *a = run_thread(0, id_, backing_file(), kPage, (unsigned long)buf_);
        a->thread->join();
        EXPECT_EQ(a->result, 0);
        char line[128];
        snprintf(line, sizeof(line),
                 "zel: ERROR: user specified quota reached, zel session zel%d ending.", id_);
        EXPECT_EQ(log_count(line, 3), 1);
        EXPECT_STREQ(cs_->errorMsg, "USER QUOTA REACHED");
        for (auto &u : units_)
                EXPECT_EQ(u->result, -EIO);
        EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
}

TEST_F(IoThreadTest, NoSpaceOnTheBackingFileFailsTheSessionAndDrainsWithEio)
{
        start_session();
        for (int i = 0; i < 3; i++)
                queue_copy(i);
        file_fault_set_write(FILE_FAULT_ENOSPC);
        fault_arm("file_write", NULL, 1, FAULT_ONCE);
        agent_io *a = run_thread(0, id_, backing_file(), kPage, (unsigned long)buf_);
        a->thread->join();
        EXPECT_EQ(a->result, 0);
        EXPECT_EQ(log_count("zel: ERROR: Out of space on file: offset 0, length 4096", 3), 1);
        EXPECT_STREQ(cs_->errorMsg, "FILE IO ERROR");
        for (auto &u : units_)
                EXPECT_EQ(u->result, -EIO);
}

TEST_F(IoThreadTest, UnwritableStagingBufferFailsTheFirstTransfer)
{
        start_session();
        queue_copy(4);
        ASSERT_EQ(mprotect(buf_, kBufEach, PROT_READ), 0);
        agent_io *a = run_thread(0, id_, backing_file(), kPage, (unsigned long)buf_);
        a->thread->join();
        mprotect(buf_, kBufEach, PROT_READ | PROT_WRITE);
        EXPECT_EQ(a->result, 0);
        EXPECT_STREQ(cs_->errorMsg, "FILE IO ERROR");
        EXPECT_EQ(units_[0]->result, -EIO);
}

TEST_F(IoThreadTest, RefusedRegistrationsReturnAtOnce)
{
        start_session();
        // A buffer that cannot hold one segment takes no slot.
        for (int size : {4095, 0, -4096}) {
                agent_io *a = run_thread(3, id_, backing_file(), size, (unsigned long)buf_);
                a->thread->join();
                EXPECT_EQ(a->result, 0);
                char line[160];
                snprintf(line, sizeof(line),
                         "zel: ERROR: COW Thread (3) buffer of %d bytes is smaller than 4096 "
                         "bytes, thread exiting.",
                         size);
                EXPECT_EQ(log_count(line, 3), 1) << size;
        }
        EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads_started), 0);
        EXPECT_FALSE(try_wait_for_completion(&cs_->thread_info->io_thread_done));

        // No such session.
        agent_io *a = run_thread(3, id_ + 1, backing_file(), kPage, (unsigned long)buf_);
        a->thread->join();
        EXPECT_EQ(a->result, 0);
        EXPECT_EQ(log_count("zel: ERROR: started new thread without a session, thread exiting.", 3),
                  1);

        // An unreadable record.
        int err;
        EXPECT_EQ(ctl(IOCTL_RUN_IO_THREAD, (void *)8, &err), 1);
        EXPECT_EQ(log_count("zel: ERROR: Could not get session ID from user space.", 3), 1);
}

// Work queued for a failed session after its last thread has left: no thread
// will ever serve it, so it ends at once with -EIO instead of waiting for the
// stop (a snapshot read would block its reader until then), and the queue's
// references and descriptors go with it.
TEST_F(IoThreadTest, WorkQueuedAfterTheLastThreadLeftEndsAtOnce)
{
        start_session();
        agent_io *a = add_thread();
        unit *written = queue_copy(0);
        wait_completed(1);
        ASSERT_EQ(written->result, 0);
        invalidate_session(cs_, "FILE IO ERROR");
        a->thread->join();
        ASSERT_EQ(a->result, 0);

        unit *copy = queue_copy(1);
        unit *read = queue_read(0, 0);
        for (unit *u : {copy, read}) {
                EXPECT_EQ(u->result, -EIO) << u->chunk;
                EXPECT_EQ(u->calls, 1) << u->chunk;
        }
        EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
        EXPECT_TRUE(list_empty(&slot(0)->io_list));
        EXPECT_EQ(get_and_inc_if(cs_, 1), nullptr) << "the queue's reference is dropped";
}

// An origin write is about to link the in-flight record of its new chunk (it
// takes no global semaphore for that) when the session fails and its only
// thread, with nothing pending, leaves. The write then links its record and
// its copy finds the slot left: it ends at once, nothing of it stays queued
// or held, and the write goes on.
TEST_F(IoThreadTest, ThreadLeavingWhileAWriterLinksItsRecordLeavesNothingBehind)
{
        ZEL_SKIP_WITHOUT_LOCK_POINTS();
        start_session();
        agent_io *a = add_thread();
        struct cow_session *cs = cs_;
        zel_test::lock_points points;
        // Held at the in-flight table's lock, before its chunk has a record.
        auto &linked = points.add("&cs->if_lock", [cs] {
                return zel_test::in_task("writer") && !chunk_bucket_busy(&cs->if_table, 3);
        });
        std::atomic<int> wrote{-100};
        zel::task_thread writer("writer", [&] {
                std::vector<unsigned char> fresh(kPage, 0xee);
                wrote = simfs_write(fs_[1], 3 * 128 + 8, fresh.data(), kPage);
                if (!wrote)
                        wrote = sync_filesystem(simfs_super(fs_[1]));
        });
        ASSERT_TRUE(linked.wait_hit());
        EXPECT_EQ(get_and_inc_if(cs_, 3), nullptr) << "held before the link";

        invalidate_session(cs_, "FILE IO ERROR");
        a->thread->join();
        EXPECT_EQ(a->result, 0);
        EXPECT_EQ(slot(0)->left, 1);

        linked.release();
        writer.join();
        EXPECT_EQ(wrote, 0) << "the origin write goes on";
        EXPECT_EQ(get_and_inc_if(cs_, 3), nullptr) << "the record is gone";
        EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
        EXPECT_TRUE(list_empty(&slot(0)->io_list));
        EXPECT_EQ(atomic_read(&total_cow_pages), 0);
}

// An origin write claims its session under RCU, without session_list_lock.
// A stop that comes while the write is inside the driver (held as it is
// about to queue its copy) waits for the write's user and returns
// only after the write has gone on.
TEST_F(IoThreadTest, StopWaitsForAWriterThatClaimedTheSessionUnderRcu)
{
        ZEL_SKIP_WITHOUT_LOCK_POINTS();
        start_session();
        add_thread();
        struct cow_session *cs = cs_;
        zel_test::lock_points points;
        auto &inside = points.add("&cs->thread_info->io_threads_lock", [cs] {
                return zel_test::in_task("writer") && chunk_bucket_busy(&cs->if_table, 4);
        });
        std::atomic<int> wrote{-100};
        zel::task_thread writer("writer", [&] {
                std::vector<unsigned char> fresh(kPage, 0xee);
                int r = simfs_write(fs_[1], 4 * 128, fresh.data(), kPage);
                wrote = r ? r : sync_filesystem(simfs_super(fs_[1]));
        });
        ASSERT_TRUE(inside.wait_hit());
        EXPECT_GE(get_users(cs_), 1u) << "the writer holds a user";

        std::atomic<int> stopped{-100};
        int id = id_;
        zel::task_thread stopper("kor-stop", [&] { stopped = stop(id); });
        usleep(50 * 1000);
        EXPECT_EQ(stopped, -100) << "the stop waits for the writer";
        EXPECT_EQ(wrote, -100);

        inside.release();
        writer.join();
        stopper.join();
        EXPECT_EQ(wrote, 0);
        EXPECT_EQ(stopped, 0);
}

TEST_F(IoThreadTest, CleanupEndsTheQueuedWorkOfASessionWithoutThreads)
{
        start_session();
        for (int i = 0; i < 3; i++)
                queue_copy(i);
        runIOCleanup(cs_);
        for (auto &u : units_) {
                EXPECT_EQ(u->result, -EIO);
                EXPECT_EQ(u->calls, 1);
        }
        EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
        EXPECT_TRUE(list_empty(&slot(0)->io_list));
}

TEST_F(IoThreadTest, NoThreadShutdownDiscardsTheQueuedWork)
{
        start_session();
        for (int i = 0; i < 3; i++)
                queue_copy(i);
        EXPECT_EQ(ctl(IOCTL_NO_THREAD_SHUTDOWN, zel_test::id_request(id_).get()), -1);
        cs_ = nullptr; // stopped and freed
        for (auto &u : units_) {
                EXPECT_EQ(u->result, -EIO);
                EXPECT_EQ(u->calls, 1);
        }
        EXPECT_EQ(session_total(), 0);
}

// The pass rules over the share table: N threads, share 160 / N, half share / 2.
TEST(IoPassRules, FollowTheShareOfEachThread)
{
        const struct {
                unsigned long n;
                long pending_io, anon, c;
                int done;
        } copy_cases[] = {
            {1, 0, 0, 500, 0},    // no carrier waits: copies go on
            {1, 159, 1, 0, 0},    // the first copy is always taken
            {1, 159, 1, 1, 1},    // a carrier waits, backlog below the share of 160
            {1, 160, 1, 1, 0},    // backlog at the share: copies go on
            {1, 200, 101, 15, 0}, // many carriers: 16 copies (share / 10)
            {1, 200, 101, 16, 1}, {1, 200, 100, 16, 0}, // 100 is not many
            {4, 50, 150, 3, 0},                         // 4 threads: share 40, at most 4 copies
            {4, 50, 150, 4, 1},   {4, 39, 1, 1, 1},
            {16, 50, 150, 1, 1}, // share 10, a tenth is 1
            {64, 5, 150, 0, 0},  // share 2, a tenth is 0: still one copy
            {64, 5, 150, 1, 1},
        };
        for (const auto &k : copy_cases)
                EXPECT_EQ(io_copy_pass_done(k.pending_io, k.anon, k.c, k.n), k.done)
                    << "N " << k.n << " pending " << k.pending_io << " anon " << k.anon << " c "
                    << k.c;

        const struct {
                unsigned long n;
                long pending_io, d;
                int done;
        } anon_cases[] = {
            {1, 80, 100, 0}, // backlog not above half (80): carriers go on
            {1, 81, 15, 0},  {1, 81, 16, 1}, {1, 160, 2, 0}, {1, 161, 2, 1},
            {1, 161, 1, 0},  {2, 41, 16, 1}, {2, 81, 2, 1},  {8, 11, 16, 1},
            {8, 10, 16, 0},  {64, 1, 50, 0}, // half 1 and share 2: backlog must exceed them
            {64, 2, 16, 1},  {64, 2, 15, 0}, {64, 3, 2, 1},
        };
        for (const auto &k : anon_cases)
                EXPECT_EQ(io_anon_pass_done(k.pending_io, k.d, k.n), k.done)
                    << "N " << k.n << " pending " << k.pending_io << " d " << k.d;
}

TEST(CowThreadRegistry, ListsEachPidOnce)
{
        ASSERT_EQ(machine_boot(), 0);
        ASSERT_EQ(insmod("zeldriver"), 0);
        EXPECT_EQ(is_cow_thread(), 0);
        EXPECT_EQ(add_cow_thread(), 0);
        EXPECT_EQ(add_cow_thread(), 0);
        EXPECT_EQ(is_cow_thread(), 1);
        int other = -1;
        zel::task_thread t("kor-other", [&] { other = is_cow_thread(); });
        t.join();
        EXPECT_EQ(other, 0);
        remove_cow_thread();
        EXPECT_EQ(is_cow_thread(), 0);
        EXPECT_TRUE(list_empty(&cow_pids_list));
        EXPECT_EQ(rmmod("zeldriver"), 0);
        EXPECT_EQ(machine_shutdown(), 0) << machine_leak_report();
}

// Writers ask on every request while I/O threads come and go: the question
// takes no lock, and a tracker is freed only once no reader can stand on it
// (AddressSanitizer would catch a reader on a freed one).
TEST(CowThreadRegistry, ReadersNeverMeetAFreedTracker)
{
        ASSERT_EQ(machine_boot(), 0);
        ASSERT_EQ(insmod("zeldriver"), 0);
        std::atomic<bool> stop{false};
        std::atomic<long> wrong{0};
        std::vector<std::unique_ptr<zel::task_thread>> readers;
        for (int i = 0; i < 3; i++)
                readers.push_back(std::make_unique<zel::task_thread>("kor-writer", [&] {
                        while (!stop.load())
                                wrong += is_cow_thread();
                }));
        std::vector<std::unique_ptr<zel::task_thread>> io;
        for (int i = 0; i < 2; i++)
                io.push_back(std::make_unique<zel::task_thread>("zel_io/1/0", [&] {
                        for (int k = 0; k < 200; k++) {
                                if (add_cow_thread() || !is_cow_thread())
                                        wrong++;
                                remove_cow_thread();
                                if (is_cow_thread())
                                        wrong++;
                        }
                }));
        for (auto &t : io)
                t->join();
        stop = true;
        for (auto &t : readers)
                t->join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_TRUE(list_empty(&cow_pids_list));
        EXPECT_EQ(rmmod("zeldriver"), 0);
        EXPECT_EQ(machine_shutdown(), 0) << machine_leak_report();
}

} // namespace
