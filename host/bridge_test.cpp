// The bridge end to end: an ext4 image on an image disk, exported through
// FUSE, attached to a host loop device, mounted by the host kernel, written
// with cp and dd, frozen and thawed through the layer's freeze_bdev, then
// unmounted and detached with nothing left behind; a failed mount that
// leaves nothing; and the cleanup of what a crashed run left mounted.
#include "host/blkfuse.h"
#include "host/hostfs.h"
#include "host/hostmount.h"
#include "host/test_util.h"

#include "kernel/drivers/imagedisk.h"
#include "kernel/machine.h"
#include "kernel/super.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

using zel::host::test::sh;
using zel::host::test::temp_dir;

constexpr int part_start = 2048;     // sectors
constexpr int part_sectors = 129024; // 63 MiB

// Makes `img`: a 64 MiB image with one partition holding an empty ext4.
bool make_ext4_image(const std::string &img)
{
        return sh("truncate -s 64M " + img) == 0 &&
               sh("printf 'label: dos\\nstart=" + std::to_string(part_start) +
                  ", size=" + std::to_string(part_sectors) + ", type=83\\n' | sfdisk -q " + img +
                  " >/dev/null 2>&1") == 0 &&
               sh("mkfs.ext4 -q -F -b 4096 -E offset=" + std::to_string(part_start * 512) + " " +
                  img + " " + std::to_string(part_sectors / 2) + "k >/dev/null 2>&1") == 0;
}

// True once `dev` has no backing file; the host may finish a detach after
// the last close (a lazy unmount's), so this looks for a bounded time.
bool loop_detached(const std::string &dev)
{
        return zel::host::test::poll_until(
            [&] { return zel::host::loop_backing_file(dev).empty(); }, std::chrono::seconds(30));
}

// A machine with the image as its disk sda and the export at `mnt`.
struct bridge_setup {
        temp_dir tmp;
        std::string img, mnt, dir;
        struct imagedisk *id = nullptr;
        struct blkfuse *bf = nullptr;

        // Returns "" when ready, else what failed.
        std::string start(bool with_fs)
        {
                if (tmp.path.empty())
                        return "no temp dir";
                img = tmp.path + "/disk.img";
                mnt = tmp.sub("export");
                dir = tmp.sub("mnt");
                if (with_fs ? !make_ext4_image(img) : sh("truncate -s 16M " + img) != 0)
                        return "cannot make the image";
                struct disk_config cfg = {};
                cfg.image = img.c_str();
                cfg.write_cache = true;
                id = imagedisk_create(&cfg);
                if (IS_ERR(id)) {
                        id = nullptr;
                        return "imagedisk_create failed";
                }
                struct blkfuse_config bcfg = {mnt.c_str(), 4};
                int err = blkfuse_start(&bcfg, &bf);
                return err ? "blkfuse_start: " + std::to_string(err) : "";
        }
        void stop()
        {
                blkfuse_stop(bf);
                bf = nullptr;
                imagedisk_destroy(id);
                id = nullptr;
        }
};

class Bridge : public ::testing::Test
{
      protected:
        zel::machine m;
        bridge_setup b;
        zel::host::volume vol;

        void SetUp() override
        {
                ZEL_REQUIRE_HOST_BRIDGE();
        }
        void TearDown() override
        {
                vol.close();
                b.stop();
                if (!b.mnt.empty()) {
                        EXPECT_FALSE(zel::host::is_mount_point(b.mnt));
                }
        }
};

TEST_F(Bridge, HostExt4FreezesAndThawsThroughTheLayer)
{
        ASSERT_EQ(b.start(true), "");
        ASSERT_EQ(vol.open(b.bf, "sda1", b.dir), 0);
        EXPECT_TRUE(zel::host::is_mount_point(b.dir));
        EXPECT_EQ(zel::host::loop_backing_file(vol.loop_device()), b.mnt + "/sda1");
        std::string loop = vol.loop_device();

        // The layer sees the device as mounted.
        struct block_device *bdev = bdget(vol.dev());
        ASSERT_NE(bdev, nullptr);
        struct super_block *sb = get_super(bdev);
        ASSERT_NE(sb, nullptr);
        EXPECT_EQ(sb, vol.super());
        drop_super(sb);

        // A tree with cp, a big file with dd; nothing synced yet, so the
        // freeze must write it out through the export.
        std::string src = b.tmp.sub("src");
        ASSERT_EQ(sh("mkdir -p " + src +
                     "/a/b && for i in 1 2 3 4 5; do "
                     "head -c $((i * 70001)) /dev/urandom > " +
                     src +
                     "/a/f$i; "
                     "head -c $((i * 513)) /dev/urandom > " +
                     src + "/a/b/g$i; done"),
                  0);
        ASSERT_EQ(sh("cp -a " + src + " " + b.dir + "/tree"), 0);
        ASSERT_EQ(sh("dd if=/dev/urandom of=" + b.dir + "/big bs=1M count=8 status=none"), 0);

        sb = freeze_bdev(bdev);
        ASSERT_FALSE(IS_ERR_OR_NULL(sb));
        EXPECT_EQ(sb, vol.super());
        // The host filesystem itself is frozen: a second FIFREEZE is refused.
        int fd = zel::host::host_open_mount(b.dir);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(zel::host::host_freeze(fd), -EBUSY);
        // What the device holds now is a clean filesystem with everything in
        // it: the journal was flushed by the freeze.
        std::string file = b.mnt + "/sda1", out = b.tmp.sub("out");
        EXPECT_EQ(sh("e2fsck -fn " + file + " >/dev/null 2>&1"), 0);
        ASSERT_EQ(sh("debugfs -R 'rdump /tree " + out + "' " + file + " >/dev/null 2>&1"), 0);
        EXPECT_EQ(sh("diff -r " + src + " " + out + "/tree"), 0);
        ASSERT_EQ(sh("debugfs -R 'dump /big " + out + "/big' " + file + " >/dev/null 2>&1"), 0);
        EXPECT_EQ(sh("cmp -s " + b.dir + "/big " + out + "/big"), 0);

        EXPECT_EQ(thaw_bdev(bdev, sb), 0);
        EXPECT_EQ(zel::host::host_thaw(fd), -EINVAL);
        close(fd);
        struct hostfs_stats st;
        ASSERT_NE(vol.super(), nullptr);
        hostfs_get_stats((struct hostfs *)vol.super()->s_fs_info, &st);
        EXPECT_EQ(st.freezes, 1);
        EXPECT_EQ(st.thaws, 1);
        EXPECT_GE(st.syncs, 1);

        // Writes go on after the thaw.
        EXPECT_EQ(sh("dd if=/dev/zero of=" + b.dir +
                     "/after bs=64k count=16 conv=fsync "
                     "status=none && rm -r " +
                     b.dir + "/tree/a/b"),
                  0);

        ASSERT_EQ(vol.close(), 0);
        EXPECT_FALSE(zel::host::is_mount_point(b.dir));
        EXPECT_TRUE(loop_detached(loop));
        EXPECT_EQ(get_super(bdev), nullptr);
        bdput(bdev);
        EXPECT_EQ(sh("e2fsck -fn " + file + " >/dev/null 2>&1"), 0);
        b.stop();
        EXPECT_FALSE(zel::host::is_mount_point(b.mnt));
        EXPECT_EQ(m.shutdown(), "");
}

TEST_F(Bridge, AFailedMountLeavesNothingBehind)
{
        // A disk of zeros has no filesystem to mount.
        ASSERT_EQ(b.start(false), "");
        EXPECT_EQ(vol.open(b.bf, "sda", b.dir), -EINVAL);
        EXPECT_FALSE(vol.is_open());
        EXPECT_FALSE(zel::host::is_mount_point(b.dir));
        for (const std::string &dev : zel::host::loops_backed_under(b.mnt))
                EXPECT_TRUE(loop_detached(dev)) << dev;
        EXPECT_EQ(vol.open(b.bf, "nosuch", b.dir), -ENOENT);
}

TEST_F(Bridge, TheLayerCannotMountOverTheHostMount)
{
        ASSERT_EQ(b.start(true), "");
        ASSERT_EQ(vol.open(b.bf, "sda1", b.dir), 0);
        struct hostfs *other = nullptr;
        EXPECT_EQ(hostfs_mount(vol.dev(), b.dir.c_str(), 0, &other), -EBUSY);
        EXPECT_EQ(other, nullptr);
}

// A run that dies with its export, loop device and host mount in place
// leaves them for the next run to clear.
TEST(BridgeStale, ACrashedRunIsClearedByTheNext)
{
        ZEL_REQUIRE_HOST_BRIDGE();
        temp_dir keep; // only to hold the paths the child reports
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
                close(pipefd[0]);
                zel::machine cm;
                bridge_setup cb;
                zel::host::volume cv;
                std::string msg = "x";
                if (cb.start(true) == "" && cv.open(cb.bf, "sda1", cb.dir) == 0)
                        msg = cb.mnt + "\n" + cb.dir + "\n";
                if (write(pipefd[1], msg.data(), msg.size()) < 0)
                        _exit(1);
                for (;;)
                        pause();
        }
        close(pipefd[1]);
        std::string msg;
        char buf[512];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) {
                msg.append(buf, (size_t)n);
                if (msg == "x" || std::count(msg.begin(), msg.end(), '\n') == 2)
                        break;
        }
        close(pipefd[0]);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        ASSERT_NE(msg, "x") << "the child could not set up";
        std::string mnt = msg.substr(0, msg.find('\n'));
        std::string dir = msg.substr(mnt.size() + 1, msg.size() - mnt.size() - 2);
        std::string tmp = mnt.substr(0, mnt.rfind('/'));

        EXPECT_TRUE(zel::host::is_mount_point(mnt));
        EXPECT_TRUE(zel::host::is_mount_point(dir));
        std::vector<std::string> loops = zel::host::loops_backed_under(mnt);
        EXPECT_EQ(loops.size(), 1u);

        std::vector<std::string> done;
        // Another crashed run's exports would be cleared too.
        EXPECT_GE(zel::host::clear_stale(&done), 1);
        EXPECT_FALSE(zel::host::is_mount_point(dir));
        EXPECT_FALSE(zel::host::is_mount_point(mnt));
        for (const std::string &dev : loops)
                EXPECT_TRUE(loop_detached(dev)) << dev;
        EXPECT_GE(done.size(), 3u);
        // Nothing of ours is left to clear.
        EXPECT_EQ(zel::host::clear_stale(nullptr), 0);
        sh("rm -rf --one-file-system " + tmp);
}

} // namespace
