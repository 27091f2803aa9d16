// The collectors' stream assembler fed message bytes directly, as the
// library's callbacks hand them over: what a hostile or broken producer can
// make it do to the output folder (write through a link, share a file with
// another producer, fill the disk, run out of descriptors), that an output
// error fails one data id and nothing else, that its counts stay true, and
// that a collector forgetting finished streams stays flat.
#include "od_support.h"
#include "odstream.h"
#include "temp_dir.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

using namespace odtest;
using testsupport::read_file;

namespace {

// Feeds a collector the messages of producers as their send calls would
// make them, each producer with its own sequence counter.
class Feeder {
public:
    explicit Feeder(odstream::Collector &c) : c_(c) {}
    void send(const rasod_regrec &who, uint32_t did, uint8_t att, const std::string &data = "",
              uint32_t flags = 0) {
        OdMsg m = od_msg(RASOD_DATA, who, did, att, static_cast<uint32_t>(data.size()));
        std::memcpy(m.buf.data() + RASOD_HSZ, data.data(), data.size());
        uint32_t &seq = seq_[std::string(who.class_, 52)];
        put32(m.buf.data() + 60 + offsetof(rasod_dhdr, dseq), flags << 16 | seq++);
        c_.feed(m.buf.data() + 60, m.buf.size() - 60);
    }
    // A data id sent whole: begin, data (compressed when z), end.
    void whole(const rasod_regrec &who, uint32_t did, const std::string &data, bool z = false) {
        send(who, did, RASOD_ATT_DID_BEGIN, std::string(20, 'm'));
        if (z) {
            uLongf n = compressBound(data.size());
            std::string packed(n, '\0');
            compress(reinterpret_cast<Bytef *>(packed.data()), &n,
                     reinterpret_cast<const Bytef *>(data.data()), data.size());
            packed.resize(n);
            send(who, did, RASOD_ATT_DATA, packed,
                 RASOD_DSEQ_Z | RASOD_DSEQ_FIRST | RASOD_DSEQ_LAST);
        } else {
            send(who, did, RASOD_ATT_DATA, data);
        }
        send(who, did, RASOD_ATT_DID_END);
    }

private:
    odstream::Collector &c_;
    std::map<std::string, uint32_t> seq_;
};

class Assembler : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(top.empty()); }
    // The stream of did, or null.
    static const odstream::Stream *find(odstream::Collector &c, uint32_t did) {
        const odstream::Stream *found = nullptr;
        c.each([&](const odstream::Stream &s) {
            if (s.did == did) found = &s;
        });
        return found;
    }
    const testsupport::TempDir tmp{"odstream"};
    const std::string top = tmp.path(), out = top + "/out";
    const rasod_regrec prod = regrec("prod", "1", 1, 175);
};

TEST_F(Assembler, MakesTheFolderOnlyForADataIdAndNeverWritesThroughALink) {
    odstream::Collector c(out, "bin");
    Feeder f(c);
    f.send(prod, 0, RASOD_ATT_META_BEGIN, std::string(20, 'm'));
    struct stat st {};
    EXPECT_NE(stat(out.c_str(), &st), 0) << "nothing is made before a data id begins";

    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    const std::string victim = top + "/victim";
    std::ofstream(victim) << "precious";
    ASSERT_EQ(symlink(victim.c_str(), (out + "/prod1_i1.m175.d1.bin").c_str()), 0);
    f.whole(prod, 1, "dump data");
    EXPECT_EQ(read_file(victim), "precious");
    ASSERT_EQ(lstat((out + "/prod1_i1.m175.d1.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was replaced by the file";
    EXPECT_EQ(read_file(out + "/prod1_i1.m175.d1.bin"), "dump data");
    EXPECT_EQ(c.totals().complete, 1u);

    // An output folder that is itself a link is refused, naming it.
    const std::string linked = top + "/linked";
    ASSERT_EQ(symlink(out.c_str(), linked.c_str()), 0);
    odstream::Collector via(linked, "bin");
    Feeder(via).whole(prod, 1, "x");
    const std::vector<std::string> errors = via.take_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "cannot use the output folder " + linked + ": it is a symbolic link");
    EXPECT_EQ(find(via, 1)->error, errors[0]);
}

TEST_F(Assembler, AnOutputErrorFailsThatDataIdAndTheOthersGoOn) {
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((out + "/prod1_i1.m175.d1.bin").c_str(), 0755), 0);
    odstream::Collector c(out, "bin");
    Feeder f(c);
    f.whole(prod, 1, "blocked by a folder");
    f.whole(prod, 2, "fine", true);
    EXPECT_EQ(find(c, 1)->error, "cannot create " + out + "/prod1_i1.m175.d1.bin: Is a directory");
    EXPECT_TRUE(find(c, 2)->complete());
    EXPECT_EQ(read_file(out + "/prod1_i1.m175.d2.bin"), "fine");

    // Descriptors run out, and a file may not grow past a size: each data id
    // that meets one fails with the reason and the file, nothing crashes.
    const int rc = run_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit fsize{100000, 100000};
        CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &fsize) == 0);
        odstream::Collector d(out + "2", "bin");
        Feeder g(d);
        g.whole(prod, 7, std::string(300000, 'b'));
        const odstream::Stream *s = find(d, 7);
        CHILD_CHECK(s != nullptr && s->error == "cannot write " + out + "2/prod1_i1.m175.d7.bin: " +
                                                    std::strerror(EFBIG));
        const int fd = open("/dev/null", O_RDONLY);
        const rlimit nofile{static_cast<rlim_t>(fd + 6), static_cast<rlim_t>(fd + 6)};
        close(fd);
        CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &nofile) == 0);
        for (uint32_t did = 100; did < 120; ++did)
            g.send(prod, did, RASOD_ATT_DID_BEGIN, std::string(20, 'm'));
        size_t failed = 0;
        d.each([&](const odstream::Stream &x) {
            failed += x.error.find(std::strerror(EMFILE)) != std::string::npos;
        });
        CHILD_CHECK(failed >= 10);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(Assembler, TwoProducersNeverShareAFile) {
    odstream::Collector c(out, "bin");
    Feeder f(c);
    // "a:b" and "a_b" make the same file name; so do classes and units that
    // join to the same text.
    const rasod_regrec colon = regrec("a:b", "1", 1, 175), underscore = regrec("a_b", "1", 1, 175);
    const rasod_regrec ab_c = regrec("ab", "c", 1, 175), a_bc = regrec("a", "bc", 1, 175);
    f.whole(colon, 1, "colon's");
    f.whole(underscore, 1, "underscore's");
    f.whole(ab_c, 1, "ab c");
    f.whole(a_bc, 1, "a bc");
    EXPECT_EQ(read_file(out + "/a_b1_i1.m175.d1.bin"), "colon's");
    EXPECT_EQ(read_file(out + "/abc_i1.m175.d1.bin"), "ab c");
    std::vector<std::string> refused;
    c.each([&](const odstream::Stream &s) {
        if (!s.error.empty()) refused.push_back(s.producer.cls + ": " + s.error);
    });
    EXPECT_EQ(
        refused,
        (std::vector<std::string>{
            "a: not written: its file name " + out +
                "/abc_i1.m175.d1.bin is taken by producer abc:i1 (class ab, unit c, num 1)",
            "a_b: not written: its file name " + out +
                "/a_b1_i1.m175.d1.bin is taken by producer a:b1:i1 (class a:b, unit 1, num 1)"}));
}

TEST_F(Assembler, EachProducerIsBounded) {
    odstream::Limits limits;
    limits.bytes = 1 << 20;
    limits.dids = 3;
    limits.open = 2;
    odstream::Collector c(out, "bin", limits);
    Feeder f(c);
    // Eight MiB of zeros compress to a few KiB: the file stops at the bound.
    f.whole(prod, 1, std::string(8 << 20, '\0'), true);
    EXPECT_EQ(find(c, 1)->error, "more than 1048576 bytes from its producer");
    struct stat st {};
    ASSERT_EQ(stat((out + "/prod1_i1.m175.d1.bin").c_str(), &st), 0);
    EXPECT_LE(st.st_size, 1 << 20);
    // Two open at once, the third begin refused; three data ids, no fourth.
    f.send(prod, 2, RASOD_ATT_DID_BEGIN, std::string(20, 'm'));
    f.send(prod, 3, RASOD_ATT_DID_BEGIN, std::string(20, 'm'));
    f.send(prod, 4, RASOD_ATT_DID_BEGIN, std::string(20, 'm'));
    EXPECT_EQ(find(c, 3)->error, "");
    EXPECT_EQ(find(c, 4), nullptr);
    const rasod_regrec other = regrec("other", "1", 1, 175);
    f.whole(other, 1, "others are not held back");
    const std::vector<std::string> errors = c.take_errors();
    EXPECT_EQ(errors, (std::vector<std::string>{"prod1:i1: more than 1048576 bytes: the rest is "
                                                "not written",
                                                "prod1:i1: more than 3 data ids: the others are "
                                                "not collected"}));
    EXPECT_EQ(read_file(out + "/other1_i1.m175.d1.bin"), "others are not held back");

    odstream::Limits two_open;
    two_open.open = 2;
    odstream::Collector d(out, "bin", two_open);
    Feeder g(d);
    for (uint32_t did = 1; did <= 3; ++did)
        g.send(prod, did, RASOD_ATT_DID_BEGIN, "12345678901234567890");
    EXPECT_EQ(find(d, 3)->error, "more than 2 data ids of its producer open at once");
    EXPECT_EQ(d.totals().open, 2u);
}

// The counts a progress line shows: a DID end that comes twice makes the
// stream bad, counted once.
TEST_F(Assembler, CountsStayTrueWhenAProducerRepeatsItself) {
    odstream::Collector c(out, "bin");
    Feeder f(c);
    f.whole(prod, 1, "once");
    EXPECT_EQ(c.totals().complete, 1u);
    f.send(prod, 1, RASOD_ATT_DID_END);
    const odstream::Collector::Totals t = c.totals();
    EXPECT_EQ(t.complete, 0u);
    EXPECT_EQ(t.bad, 1u);
    EXPECT_EQ(t.streams, 1u);
    EXPECT_EQ(find(c, 1)->error, "DID end twice");
    f.send(prod, 1, RASOD_ATT_DID_BEGIN, std::string(20, 'm'));
    EXPECT_EQ(c.totals().bad, 1u);
    EXPECT_EQ(c.totals().open, 0u);
}

// A trace collector's day: stream after stream from a few processes, some
// cut short, each reported and forgotten. What it holds does not grow.
TEST_F(Assembler, ForgettingFinishedStreamsKeepsTheCollectorFlat) {
    odstream::Collector c(out, "trc");
    Feeder f(c);
    const rasod_regrec procs[3] = {regrec("t", "1", 1, 175), regrec("t", "2", 2, 175),
                                   regrec("t", "3", 3, 175)};
    size_t complete = 0, cut = 0;
    for (int round = 0; round < 3000; ++round) {
        const rasod_regrec &p = procs[round % 3];
        c.restart({p.class_, p.unit, p.instance, p.num});
        f.send(p, 0, RASOD_ATT_META_BEGIN, std::string(20, 'm'));
        f.send(p, 0x40000 | 175, RASOD_ATT_DID_BEGIN, std::string(20, 'm'));
        f.send(p, 0x40000 | 175, RASOD_ATT_DATA, "round " + std::to_string(round));
        if (round % 7 != 0) f.send(p, 0x40000 | 175, RASOD_ATT_DID_END);
        if (round % 7 != 0) f.send(p, 0, RASOD_ATT_META_END, std::string(20, 'm'));
        c.forget_finished([&](const odstream::Stream &s) {
            complete += s.complete();
            cut += s.cut;
        });
        const odstream::Collector::Totals t = c.totals();
        ASSERT_LE(t.streams, 3u) << round;
        ASSERT_LE(t.producers, 3u) << round;
    }
    EXPECT_EQ(complete, 3000u - 429u);
    EXPECT_GE(cut, 420u) << "each stream left open is cut short by its process's next";
    EXPECT_EQ(read_file(out + "/t3_i3.m175.d400af.trc"), "round 2999");
}

}  // namespace
