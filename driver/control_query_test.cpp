// The session query commands with no, one and sixteen sessions, their copy-in
// and copy-out behaviour, and queries running while sessions start and stop.

#include "driver/test_fixture.h"

#include "driver/control_session.h"
#include "driver/cow.h"
#include "driver/session.h"

#include "kernel/time.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace
{

using namespace zel_test;

// One string query: its command and what the agent gets back.
struct string_answer {
        int result;
        std::string string; // up to the first NUL
        // The whole string field, including what follows the NUL, so a test can tell the bytes the
        // driver wrote from those that still hold the fill.
        std::vector<unsigned char> raw;
};

// Both wrappers hand the driver memory whose bytes are known beforehand. A byte that still has its
// old value afterwards was not changed by the command, and the tests use this to pin down how much
// of a reply each command writes.
class ControlQueryTest : public DriverFixture
{
      public:
        // Runs string query `cmd` for `id` on a record pre-filled with `fill`.
        string_answer query(unsigned long cmd, int id, unsigned char fill = 'x')
        {
                struct get_string gs;
                string_answer a;

                // The fill covers the whole record, so the id has to be set after it.
                memset(&gs, fill, sizeof(gs));
                gs.id = id;
                a.result = ctl(cmd, &gs);
                // A query that finds no session leaves the field full of the fill byte with no NUL
                // in it, so the length is bounded by the field size.
                a.string = std::string(gs.string, strnlen(gs.string, sizeof(gs.string)));
                a.raw.assign((unsigned char *)gs.string,
                             (unsigned char *)gs.string + sizeof(gs.string));
                return a;
        }

        // GetZelList2 with room for `size` entries in an array of `room`
        // entries pre-filled with 0xa5.
        int list2(int size, size_t room, std::vector<struct session_list> *out)
        {
                // `size` is what the driver is told and `room` is what is really there, so room
                // must not be below a positive size. With list2(5, 6, &ls) the sixth entry shows
                // whether the driver writes past the request.
                out->assign(room, session_list{});
                // The zeroes from assign would look the same as an entry the driver cleared, so
                // they are replaced by a pattern that no test expects as a reply.
                memset(out->data(), 0xa5, room * sizeof(struct session_list));
                struct session_list_request slr;
                memset(&slr, 0, sizeof(slr));
                slr.size = size;
                slr.sl = out->data();
                return ctl(IOCTL_GET_ZEL_LIST2, &slr);
        }

        // Compares raw bytes, so padding between fields counts too. An n of 0 gives true.
        static bool all_bytes(const void *p, size_t n, unsigned char b)
        {
                for (size_t i = 0; i < n; i++)
                        if (((const unsigned char *)p)[i] != b)
                                return false;
                return true;
        }
};

// With an empty registry the commands answer in different ways: the sized listing succeeds with
// zeroed entries, the fixed listing succeeds without changing the array, the lookups by origin,
// device path and backing file fail, and the error text query succeeds with a default text.
TEST_F(ControlQueryTest, NoSession)
{
        EXPECT_EQ(session_total(), 0);

        std::vector<struct session_list> ls;
        EXPECT_EQ(list2(3, 3, &ls), 0);
        // All three requested entries come back zeroed, not just left alone, so the agent can
        // recognise an unused entry by its id of 0.
        EXPECT_TRUE(all_bytes(ls.data(), 3 * sizeof(ls[0]), 0));

        struct session_list fixed[ZEL_LIST_ENTRIES];
        memset(fixed, 0x5a, sizeof(fixed));
        EXPECT_EQ(ctl(IOCTL_GET_ZEL_LIST, fixed), 0);
        // Unlike the sized listing, the fixed one leaves entries without a session as the agent
        // had them.
        EXPECT_TRUE(all_bytes(fixed, sizeof(fixed), 0x5a));

        auto ssr = start_request(part_dev(1), "/b/a");
        // No session has this id, so finding it unchanged shows that a failed lookup does not hand
        // its internal 255 back to the agent.
        ssr->id = 77;
        int err;
        EXPECT_EQ(ctl(IOCTL_GET_ZEL_DEV, ssr.get(), &err), -1);
        // The handler's -1 arrives at the caller as error number 1.
        EXPECT_EQ(err, 1);
        EXPECT_EQ(ssr->id, 77);

        for (unsigned long cmd : {IOCTL_GET_DEV_PATH, IOCTL_GET_BACKING_FILE}) {
                string_answer a = query(cmd, 1);
                EXPECT_EQ(a.result, -1);
                EXPECT_TRUE(all_bytes(a.raw.data(), a.raw.size(), 'x'));
        }
        string_answer e = query(IOCTL_GET_SESSION_ERROR, 1);
        EXPECT_EQ(e.result, 0);
        EXPECT_EQ(e.string, "NO ERROR");
        // The text is 8 characters long, so everything from offset 8 to the end of the string is
        // zero, not the fill.
        EXPECT_TRUE(all_bytes(e.raw.data() + 8, e.raw.size() - 8, 0));
        // An absent session is an ordinary answer for a query and leaves no line in the log.
        EXPECT_EQ(log_size(), 0);
}

TEST_F(ControlQueryTest, OneSession)
{
        auto ssr = start_request(part_dev(2), "/b/a", USER_SPACE_FILE | ZEL_MODE_CHANGE_TRACKING);
        ASSERT_EQ(ctl(IOCTL_START_ZEL2, ssr.get()), 0);
        // Drops what the start logged, so that the size check at the end of the test counts only
        // the queries.
        log_clear();

        std::vector<struct session_list> ls;
        ASSERT_EQ(list2(2, 2, &ls), 0);
        EXPECT_EQ(ls[0].id, 1);
        EXPECT_EQ(ls[0].time, ssr->time);
        EXPECT_EQ(ls[0].changed_blocks, 0u);
        EXPECT_EQ(ls[0].block_size, 65536u);
        EXPECT_EQ(ls[0].sec_get_freez, ssr->sec_get_freez);
        EXPECT_EQ(ls[0].nsec_get_freez, ssr->nsec_get_freez);
        EXPECT_EQ(ls[0].sec_froze, ssr->sec_froze);
        EXPECT_EQ(ls[0].nsec_froze, ssr->nsec_froze);
        // The mode the session was started with, without the reply's bit.
        EXPECT_EQ(ls[0].mode, USER_SPACE_FILE | ZEL_MODE_CHANGE_TRACKING);
        EXPECT_EQ(ls[0].error, 0);
        // Two entries were asked for and one session exists, so the second is cleared.
        EXPECT_TRUE(all_bytes(&ls[1], sizeof(ls[1]), 0));

        struct session_list fixed[ZEL_LIST_ENTRIES];
        memset(fixed, 0x5a, sizeof(fixed));
        ASSERT_EQ(ctl(IOCTL_GET_ZEL_LIST, fixed), 0);
        // The same entry, but for the hole after the id: the agent's bytes.
        EXPECT_EQ(fixed[0].id, 1);
        // The comparison begins at the time field, 8 bytes into the entry, which skips the id and
        // the hole. The hole is 0x5a here but not in the sized listing, so comparing whole entries
        // would fail.
        EXPECT_EQ(memcmp(&fixed[0].time, &ls[0].time, sizeof(ls[0]) - 8), 0);
        EXPECT_TRUE(all_bytes(&fixed[1], sizeof(fixed) - sizeof(fixed[0]), 0x5a));
        EXPECT_EQ(session_total(), 1);

        // The lookup goes by major and minor, so the id sent is 0 and the 1 found afterwards must
        // come from the driver.
        auto dev = id_request(0);
        dev->major = 8;
        dev->minor = 2;
        memset(dev->device_path, 'q', sizeof(dev->device_path));
        ASSERT_EQ(ctl(IOCTL_GET_ZEL_DEV, dev.get()), 0);
        EXPECT_EQ(dev->id, 1);
        EXPECT_EQ(dev->device_path[100], 'q'); // the whole record came back as sent
        // Same major but a minor without a session: both numbers have to match.
        dev->minor = 1;
        EXPECT_EQ(ctl(IOCTL_GET_ZEL_DEV, dev.get()), -1);

        string_answer path = query(IOCTL_GET_DEV_PATH, 1);
        EXPECT_EQ(path.result, 0);
        EXPECT_EQ(path.string, "/dev/sda2");
        // The path has 9 characters, so with its NUL the driver writes 10 bytes and the rest keeps
        // the fill.
        EXPECT_TRUE(all_bytes(path.raw.data() + 10, path.raw.size() - 10, 'x'));
        string_answer file = query(IOCTL_GET_BACKING_FILE, 1);
        EXPECT_EQ(file.result, 0);
        // The stored path is the name given at the start with .cow_zel and the session id
        // appended, here 13 characters and a NUL, hence the 14 below.
        EXPECT_EQ(file.string, "/b/a.cow_zel1");
        EXPECT_TRUE(all_bytes(file.raw.data() + 14, file.raw.size() - 14, 'x'));
        string_answer err = query(IOCTL_GET_SESSION_ERROR, 1);
        EXPECT_EQ(err.result, 0);
        EXPECT_EQ(err.string, "");
        // The error text is copied as a block of fixed length, not up to its NUL. A session
        // without an error therefore clears ZEL_ERROR_MSG_LEN bytes and leaves the rest of the
        // string alone.
        EXPECT_TRUE(all_bytes(err.raw.data(), ZEL_ERROR_MSG_LEN, 0));
        EXPECT_TRUE(
            all_bytes(err.raw.data() + ZEL_ERROR_MSG_LEN, err.raw.size() - ZEL_ERROR_MSG_LEN, 'x'));
        EXPECT_EQ(query(IOCTL_GET_DEV_PATH, 2).result, -1);
        EXPECT_EQ(log_size(), 0);
}

// Sixteen sessions spread over two origins check the order of the listings, requests that are
// smaller and larger than the registry, and the choice among several sessions of one origin.
TEST_F(ControlQueryTest, SixteenSessions)
{
        for (int i = 1; i <= 16; i++) {
                std::string name = "/b/s" + std::to_string(i);
                // Odd ids on sda1, even ids on sda2.
                ASSERT_EQ(start(part_dev(i % 2 ? 1 : 2), name.c_str()), i);
        }
        // Stopping 3 and starting again gives the free id 3 to a new session. Ids and age then
        // disagree, which shows that the listings follow age: 3 comes last in the order below.
        ASSERT_EQ(stop(3), 0);
        ASSERT_EQ(start(part_dev(1), "/b/s3"), 3); // now the newest
        const int order[16] = {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 3};
        EXPECT_EQ(session_total(), 16);

        struct session_list fixed[ZEL_LIST_ENTRIES];
        memset(fixed, 0x5a, sizeof(fixed));
        ASSERT_EQ(ctl(IOCTL_GET_ZEL_LIST, fixed), 0);
        for (int i = 0; i < 16; i++)
                EXPECT_EQ(fixed[i].id, order[i]) << i;

        std::vector<struct session_list> ls;
        // Five of sixteen sessions fit, so the oldest five are returned and the sixth entry, which
        // lies beyond the request, keeps its pattern.
        ASSERT_EQ(list2(5, 6, &ls), 0);
        for (int i = 0; i < 5; i++)
                EXPECT_EQ(ls[i].id, order[i]) << i;
        EXPECT_TRUE(all_bytes(&ls[5], sizeof(ls[5]), 0xa5));

        ASSERT_EQ(list2(20, 20, &ls), 0);
        // Sixteen sessions fill indices 0 to 15, so the newest is at 15 and the four entries from
        // 16 to 19 are cleared.
        EXPECT_EQ(ls[15].id, 3);
        EXPECT_TRUE(all_bytes(&ls[16], 4 * sizeof(ls[0]), 0));

        // Size 0 writes nothing; a negative size cannot be allocated.
        ASSERT_EQ(list2(0, 1, &ls), 0);
        EXPECT_TRUE(all_bytes(ls.data(), sizeof(ls[0]), 0xa5));
        int err;
        struct session_list_request slr = {-1, ls.data()};
        EXPECT_EQ(ctl(IOCTL_GET_ZEL_LIST2, &slr, &err), -1);
        EXPECT_EQ(err, 1);
        // The 3 is the kernel log level of KERN_ERR.
        EXPECT_EQ(log_count("zel: ERROR: Could not allocate session list.", 3), 1);
        EXPECT_TRUE(all_bytes(ls.data(), sizeof(ls[0]), 0xa5));

        // The older of the sessions on sda1.
        auto dev = id_request(0);
        dev->major = 8;
        dev->minor = 1;
        ASSERT_EQ(ctl(IOCTL_GET_ZEL_DEV, dev.get()), 0);
        // Ids 1, 5, 7, 9, 11, 13, 15 and the restarted 3 are all on this origin; 1 was registered
        // first.
        EXPECT_EQ(dev->id, 1);

        EXPECT_EQ(query(IOCTL_GET_BACKING_FILE, 16).string, "/b/s16.cow_zel16");
        EXPECT_EQ(query(IOCTL_GET_DEV_PATH, 16).string, "/dev/sda2");
        EXPECT_EQ(query(IOCTL_GET_SESSION_ERROR, 16).string, "");
        // 17 is one past the highest id in use, so this is the answer for a missing session, while
        // 16 above has a session without an error.
        EXPECT_EQ(query(IOCTL_GET_SESSION_ERROR, 17).string, "NO ERROR");
}

// The error text of a session that lost its I/O threads stays readable while
// an ordinary process keeps its snapshot device, and so the session, alive.
TEST_F(ControlQueryTest, SessionErrorBeforeAndAfterNoThreads)
{
        ASSERT_EQ(start(part_dev(1), "/b/a"), 1);
        EXPECT_EQ(query(IOCTL_GET_SESSION_ERROR, 1).string, "");

        // With the device held open, the stop inside the command below goes through its whole
        // series of timed retries, so the time scale is set before it.
        time_set_scale(1000);
        device_holder mount("mount", "/dev/zel1");
        ASSERT_GE(mount.fd(), 0);
        auto ssr = id_request(1);
        // The command returns -1 whether or not its stop succeeds. Here the open device makes the
        // stop fail, and the session total shows that the session is still registered.
        EXPECT_EQ(ctl(IOCTL_NO_THREAD_SHUTDOWN, ssr.get()), -1);
        EXPECT_EQ(session_total(), 1);

        string_answer e = query(IOCTL_GET_SESSION_ERROR, 1);
        EXPECT_EQ(e.result, 0);
        EXPECT_EQ(e.string, "NO THREADS");
        // The text is 10 characters long; the rest of the fixed block is zero, and the string
        // beyond the block keeps the fill.
        EXPECT_TRUE(all_bytes(e.raw.data() + 10, ZEL_ERROR_MSG_LEN - 10, 0));
        EXPECT_TRUE(
            all_bytes(e.raw.data() + ZEL_ERROR_MSG_LEN, e.raw.size() - ZEL_ERROR_MSG_LEN, 'x'));
        // A later failure keeps the first text.
        down(&workLock);
        // Called directly, with workLock held as the shutdown command holds it, so that the
        // session found by id cannot be released during the call.
        invalidate_session(get_cow_session_by_id(1), "FILE ERROR");
        up(&workLock);
        EXPECT_EQ(query(IOCTL_GET_SESSION_ERROR, 1).string, "NO THREADS");

        std::vector<struct session_list> ls;
        ASSERT_EQ(list2(1, 1, &ls), 0);
        EXPECT_EQ(ls[0].error, 1);

        // Closing the device removes what blocked the stop. Once the session is gone the query
        // falls back to the default text, so the error text lives only as long as the session.
        mount.release();
        EXPECT_EQ(stop(1), 0);
        EXPECT_EQ(query(IOCTL_GET_SESSION_ERROR, 1).string, "NO ERROR");
}

// Agent addresses that cannot be read or written: -1, with the message where
// the command has one.
TEST_F(ControlQueryTest, BadAddresses)
{
        ASSERT_EQ(start(part_dev(1), "/b/a"), 1);
        long page = sysconf(_SC_PAGESIZE);
        // One mapping serves as the argument of several commands with records of different sizes,
        // so it spans several pages.
        size_t len = 4 * page;
        char *ro =
            (char *)mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(ro, MAP_FAILED);
        auto *gs = (struct get_string *)ro;
        // The id has to be stored while the page is still writable. After the mprotect the driver
        // can read a valid request for session 1 from it but cannot write the reply.
        gs->id = 1;
        ASSERT_EQ(mprotect(ro, len, PROT_READ), 0);
        log_clear();

        struct silent_case {
                unsigned long cmd;
                const char *line; // NULL: no message
        };
        // With a NULL argument the commands that take a request fail on reading it and log one
        // line. The fixed listing and the count also fail, but silently.
        const silent_case nulls[] = {
            {IOCTL_GET_ZEL_LIST, NULL},
            {IOCTL_GET_ZEL_LIST_COUNT, NULL},
            {IOCTL_GET_ZEL_LIST2,
             "zel: ERROR: Could not copy session list requset from user space."},
            {IOCTL_GET_ZEL_DEV, "zel: ERROR: Could not copy snapshot request from user space."},
            {IOCTL_GET_DEV_PATH, "zel: ERROR: Could not copy string request from user space."},
            {IOCTL_GET_BACKING_FILE, "zel: ERROR: Could not copy string request from user space."},
            {IOCTL_GET_SESSION_ERROR, "zel: ERROR: Could not copy string request from user space."},
        };
        for (const silent_case &c : nulls) {
                // Clearing per case lets the size check prove that the command logged its own line
                // and nothing else.
                log_clear();
                int err;
                EXPECT_EQ(ctl(c.cmd, NULL, &err), -1) << std::hex << c.cmd;
                EXPECT_EQ(err, 1);
                EXPECT_EQ(log_size(), c.line ? 1 : 0) << std::hex << c.cmd;
                if (c.line) {
                        EXPECT_EQ(log_count(c.line, 3), 1);
                }
        }

        // Readable but not writable.
        const silent_case readonly[] = {
            {IOCTL_GET_ZEL_LIST, "zel: ERROR: Could not copy session list to user space."},
            {IOCTL_GET_ZEL_LIST_COUNT, NULL},
            {IOCTL_GET_DEV_PATH, "zel: ERROR: Could not copy string erquest to user space."},
            {IOCTL_GET_SESSION_ERROR, "zel: ERROR: Could not copy string erquest to user space."},
        };
        // The string queries read id 1, find the running session and fail only on the way out, so
        // the message differs from the one for NULL. The fixed listing has a message here although
        // it had none for NULL.
        for (const silent_case &c : readonly) {
                log_clear();
                EXPECT_EQ(ctl(c.cmd, ro), -1) << std::hex << c.cmd;
                EXPECT_EQ(log_size(), c.line ? 1 : 0) << std::hex << c.cmd;
                if (c.line) {
                        EXPECT_EQ(log_count(c.line, 3), 1);
                }
        }

        // GetZelDev of a found session into read-only memory.
        ASSERT_EQ(mprotect(ro, len, PROT_READ | PROT_WRITE), 0);
        // The request is built in ordinary memory and copied in during the short time the mapping
        // is writable. It names the origin 8:1 of the running session, since a lookup that found
        // nothing would fail before any copy to the agent.
        auto dev = id_request(0);
        dev->major = 8;
        dev->minor = 1;
        memcpy(ro, dev.get(), sizeof(*dev));
        ASSERT_EQ(mprotect(ro, len, PROT_READ), 0);
        log_clear();
        EXPECT_EQ(ctl(IOCTL_GET_ZEL_DEV, ro), -1);
        EXPECT_EQ(log_count("zel: ERROR: Could not copy snapshot request to user space.", 3), 1);

        // GetZelList2 into a read-only array fails silently.
        struct session_list_request slr = {1, (struct session_list *)ro};
        log_clear();
        EXPECT_EQ(ctl(IOCTL_GET_ZEL_LIST2, &slr), -1);
        EXPECT_EQ(log_size(), 0);
        munmap(ro, len);

        log_clear();
        struct get_string one;
        memset(&one, 0, sizeof(one));
        one.id = 1;
        // Makes one kmalloc fail, which the string query meets when it allocates its kernel copy.
        // The request is valid otherwise, so the -1 comes from the allocation.
        ASSERT_EQ(fault_arm("kmalloc", NULL, 1, FAULT_ONCE), 0);
        EXPECT_EQ(ctl(IOCTL_GET_DEV_PATH, &one), -1);
        EXPECT_EQ(log_count("zel: ERROR: Could not allocate string.", 3), 1);
}

// Queries and SetCowFile run while sessions start and stop: nothing that a
// stop frees is read, and every answer is one the registry could give. A
// session is registered shortly before its start creates the snapshot device,
// and is listed with id 0 meanwhile.
TEST_F(ControlQueryTest, QueriesWhileSessionsStartAndStop)
{
        std::atomic<bool> done{false};
        // The threads only count wrong answers here; the total is checked once they are finished.
        std::atomic<int> bad{0};
        char path[64];
        snprintf(path, sizeof(path), "/tmp/zel-q-%d-XXXXXX", (int)getpid());
        int host_fd = mkstemp(path);
        ASSERT_GE(host_fd, 0);

        auto querier = [&] {
                // The loop ends when the main thread sets done, and the bound of 20000 ends it in
                // any case.
                for (int n = 0; n < 20000 && !done; n++) {
                        struct session_list ls[4];
                        struct session_list_request slr = {4, ls};
                        // Starts out of range, so a command that reports success without writing
                        // the count is caught below.
                        int32_t count = -1;
                        struct get_string gs;

                        if (sys_ioctl(ctl_fd_, IOCTL_GET_ZEL_LIST2, (unsigned long)&slr) != 0)
                                bad++;
                        // An id of 0 is either a cleared entry or a session still being started,
                        // so it is skipped. Any other entry must be one of the two sessions, with
                        // the usual block size.
                        for (const struct session_list &e : ls)
                                if (e.id != 0 && (e.id < 1 || e.id > 2 || e.block_size != 65536))
                                        bad++;
                        if (sys_ioctl(ctl_fd_, IOCTL_GET_ZEL_LIST_COUNT, (unsigned long)&count) ||
                            count < 0 || count > 2)
                                bad++;
                        memset(&gs, 0, sizeof(gs));
                        gs.id = 1 + n % 2;
                        // A failure is accepted, since the session may be stopped at that moment.
                        // On success the path must be absolute, which holds for the name from the
                        // start as well as for the one the attacher sets.
                        if (sys_ioctl(ctl_fd_, IOCTL_GET_BACKING_FILE, (unsigned long)&gs) == 0 &&
                            strncmp(gs.string, "/", 1))
                                bad++;
                        gs.id = 1 + n % 2;
                        // This query succeeds with or without a session, so any failure is wrong.
                        if (sys_ioctl(ctl_fd_, IOCTL_GET_SESSION_ERROR, (unsigned long)&gs) != 0)
                                bad++;
                        auto ssr = id_request(0);
                        ssr->major = 8;
                        ssr->minor = 1;
                        // Session 1 is the only one ever started on 8:1, so a successful lookup
                        // gives 1, or 0 while that session is still starting.
                        if (sys_ioctl(ctl_fd_, IOCTL_GET_ZEL_DEV, (unsigned long)ssr.get()) == 0 &&
                            ssr->id > 1)
                                bad++;
                }
        };
        auto attacher = [&] {
                for (int n = 0; n < 20000 && !done; n++) {
                        struct set_cow_file scf;
                        memset(&scf, 0, sizeof(scf));
                        scf.id = 1 + n % 2;
                        scf.fd = host_fd;
                        snprintf(scf.backing_file, sizeof(scf.backing_file), "%s", path);
                        // 0 means attached or no such session, and 1 that a file is already set.
                        // Both can happen in this race, so only a negative result counts as wrong.
                        if (sys_ioctl(ctl_fd_, IOCTL_SET_COW_FILE, (unsigned long)&scf) < 0)
                                bad++;
                }
        };
        {
                zel::task_thread q1("kor-query1", querier);
                zel::task_thread q2("kor-query2", querier);
                zel::task_thread a("kor-attach", attacher);
                for (int round = 0; round < 30; round++) {
                        EXPECT_EQ(start(part_dev(1), "/b/a"), 1);
                        EXPECT_EQ(start(part_dev(2), "/b/b"), 2);
                        // Even rounds stop 1 and then 2, odd rounds 2 and then 1, so each session
                        // is at times the one left alone. Both ids are free again before the next
                        // round expects them.
                        EXPECT_EQ(stop(1 + round % 2), 0);
                        EXPECT_EQ(stop(2 - round % 2), 0);
                }
                // Set before the block ends, so that the threads leave their loops before their
                // objects are destroyed.
                done = true;
        }
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(session_total(), 0);
        close(host_fd);
        unlink(path);
}

} // namespace
