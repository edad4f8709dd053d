// Change maps and their files without a server: extents rounded and cut at
// the device's end, the nbdinfo map shape, and the maps a store saves and
// loads again, or refuses, saying why.
#include "agent/tracking_store.h"

#include "host/test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{

using zel::host::test::sh;
using zel::host::test::temp_dir;

constexpr uint64_t kBytes = (10 << 20) + 4096 * 3; // not a multiple of 64 KiB

std::vector<std::pair<uint64_t, uint64_t>> pairs(const std::vector<kor::extent> &ex)
{
        std::vector<std::pair<uint64_t, uint64_t>> p;
        for (const kor::extent &e : ex)
                p.push_back({e.start, e.count});
        return p;
}

TEST(ChangeMap, ExtentsAreMergedRoundedAndCutAtTheEnd)
{
        kor::change_map m(kBytes);
        EXPECT_EQ(m.grain(), 4096u);
        m.mark(1, 1);                 // inside the first grain
        m.mark(8, 8);                 // the second grain: merges with the first
        m.mark(1000, 0);              // nothing
        m.mark(kBytes / 512 - 1, 64); // runs past the end: clipped
        m.mark(kBytes / 512 + 10, 8); // wholly past the end: ignored
        using P = std::vector<std::pair<uint64_t, uint64_t>>;
        uint64_t last = kBytes / 512 - 8;
        EXPECT_EQ(pairs(m.extents()), (P{{0, 16}, {last, 8}}));
        // Rounded out to 64 KiB clusters, the last one ends at the device.
        EXPECT_EQ(pairs(m.extents(128)),
                  (P{{0, 128}, {last / 128 * 128, kBytes / 512 - last / 128 * 128}}));
        EXPECT_EQ(m.changed_bytes(), 3 * 4096u);
}

TEST(ChangeMap, JsonCoversTheDeviceInOrderAsNbdinfoPrintsADirtyMap)
{
        kor::change_map m(kBytes);
        m.mark(16, 8);
        nlohmann::json j = kor::map_json(m.extents(), kBytes);
        ASSERT_EQ(j.size(), 3u) << j.dump();
        EXPECT_EQ(j[0],
                  (nlohmann::json{
                      {"offset", 0}, {"length", 8192}, {"type", 0}, {"description", "clean"}}));
        EXPECT_EQ(j[1],
                  (nlohmann::json{
                      {"offset", 8192}, {"length", 4096}, {"type", 1}, {"description", "dirty"}}));
        EXPECT_EQ(j[2]["offset"], 12288);
        EXPECT_EQ(j[2]["length"], kBytes - 12288);
        EXPECT_EQ(kor::map_json({}, kBytes).size(), 1u);
}

// A store over a small "image" file and one backup beside it.
class Store : public ::testing::Test
{
      protected:
        temp_dir tmp;
        std::string image, backup;

        void SetUp() override
        {
                image = tmp.path + "/disk.img";
                backup = tmp.path + "/b0.raw";
                // Byte 10 is set so that a refusal's edit of it always changes the
                // image, whatever the random bytes are.
                ASSERT_EQ(sh("head -c 2M /dev/urandom > " + image + " && printf A | dd of=" +
                             image + " bs=1 seek=10 conv=notrunc status=none && touch " + backup),
                          0);
        }
        kor::tracking_store make()
        {
                return kor::tracking_store(image, 1 << 20, kBytes, 8, 1);
        }
        // A stopped store that tracked `backup` with one change recorded.
        void save_one()
        {
                kor::tracking_store s = make();
                EXPECT_EQ(s.load(), "");
                s.mark_running();
                kor::change_set none;
                s.add(backup, kor::image_format::raw, none);
                kor::change_set cs;
                cs.records.push_back({8, 1, 64, 8});
                cs.records.push_back({8, 2, 128, 8}); // another device: not counted
                s.record(cs);
                s.save_clean();
        }
};

TEST_F(Store, AMapSavedCleanLoadsAgainWithItsChanges)
{
        save_one();
        kor::tracking_store s = make();
        EXPECT_EQ(s.load(), "");
        EXPECT_EQ(s.base, backup);
        const kor::tracked_backup *b = s.find(backup);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->lost, "");
        EXPECT_EQ(pairs(b->map.extents()), (std::vector<std::pair<uint64_t, uint64_t>>{{64, 8}}));
}

struct refusal {
        const char *name, *action, *why;
};

class StoreRefusal : public Store, public ::testing::WithParamInterface<refusal>
{
};

TEST_P(StoreRefusal, LosesTheMapAndSaysWhy)
{
        save_one();
        std::string cmd = GetParam().action;
        for (auto [key, val] : {std::pair<std::string, std::string>{"IMG", image},
                                {"BAK", backup},
                                {"DIR", tmp.path}})
                for (size_t at; (at = cmd.find(key)) != std::string::npos;)
                        cmd.replace(at, key.size(), val);
        ASSERT_EQ(sh(cmd), 0) << cmd;
        kor::tracking_store s = make();
        std::string report = s.load();
        EXPECT_NE(report.find(GetParam().why), std::string::npos) << report;
        const kor::tracked_backup *b = s.find(backup);
        if (b) {
                EXPECT_NE(b->lost.find(GetParam().why), std::string::npos) << b->lost;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Store, StoreRefusal,
    ::testing::Values(
        refusal{"crash", "sed -i 's/\"clean\": true/\"clean\": false/' IMG.kor_tracking",
                "did not stop cleanly"},
        refusal{"image_size", "truncate -s 3M IMG",
                "changed since the last serve stopped (its size)"},
        refusal{"image_head",
                "printf x | dd of=IMG bs=1 seek=10 conv=notrunc status=none && touch -d @0 IMG && "
                "sed -i 's/\"mtime_ns\": [0-9]*/\"mtime_ns\": 0/' IMG.kor_tracking",
                "(its first megabyte)"},
        refusal{"image_mtime", "touch -d '2001-01-01' IMG", "(its modification time)"},
        refusal{"map_missing", "rm BAK.kor_map", "is missing"},
        refusal{"map_flipped",
                "printf 'Z' | dd of=BAK.kor_map bs=1 seek=60 conv=notrunc status=none",
                "is damaged"},
        refusal{"map_link", "mv BAK.kor_map DIR/elsewhere && ln -s DIR/elsewhere BAK.kor_map",
                "is damaged"},
        refusal{"backup_changed", "echo more >> BAK", "changed since its change map was written"},
        refusal{"state_damaged", "echo '{' > IMG.kor_tracking", "is damaged"}),
    [](const ::testing::TestParamInfo<refusal> &i) { return std::string(i.param.name); });

} // namespace
