// The request pipe transport and the serve turn on real FIFOs: framing,
// reply paths, queued clients, and what a hostile client can and cannot do.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pipe_fixture.h"
#include "request_fields.h"

using bmctest::Message;
using bmctest::ReplyPipe;
using bmctest::Send;
using bmctest::TempDir;
using vantix_test::RequestOf;

namespace {

// A wrong size is recorded without ending the test. The copy takes the smaller of the two sizes,
// so a short or empty answer leaves the remaining fields zero and is never read past its end.
ResponseBlock Decode(const std::string& bytes) {
    ResponseBlock rsp{};
    EXPECT_EQ(bytes.size(), sizeof(ResponseBlock));
    std::memcpy(&rsp, bytes.data(), std::min(bytes.size(), sizeof(rsp)));
    return rsp;
}

// A file that cannot be opened reads as an empty string, so callers compare with contents that are
// not empty; otherwise a deleted file would pass for an untouched one.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Messages are queued on a request pipe that the test holds open, then
// served one turn at a time in this thread.
class TurnTest : public ::testing::Test {
protected:
    // The order matters: InitPipe makes the FIFO that the next step opens. A fatal failure here
    // skips the test body but not TearDown.
    void SetUp() override {
        bmctest::StartSampleInventory();
        ASSERT_EQ(pipe.InitPipe(), 0u);
        hold = bmctest::HoldOpen(dir / "pipe.in");
        ASSERT_GE(hold, 0);
    }
    // Also runs after a failed SetUp. hold is then still -1, and close merely returns an error.
    void TearDown() override { close(hold); }

    // Queues the message and serves exactly one turn.
    void Serve(const std::string& message) {
        // Sending and serving share this thread, so the message has to be in the FIFO before the
        // turn starts and has to fit there with nobody reading. When Serve returns, the turn is
        // over and its answer, if there is one, can be taken without waiting.
        Send(hold, message);
        ServeOneRequest(pipe, state);
    }
    // A well-behaved client right after: answered, with its own opcode.
    void ExpectServed(const char* after) {
        ReplyPipe good(dir / "good");
        Serve(Message(good.path(), RequestOf({.opCode = OP_GET_IPMI_INFO})));
        ResponseBlock rsp = Decode(good.Take());
        EXPECT_EQ(rsp.opCode, OP_GET_IPMI_INFO) << "after " << after;
        EXPECT_EQ(rsp.data.IpmiData.nPackages, 2u) << "after " << after;
    }

    // Declared before pipe because pipe's initializer builds its path from it. Members are
    // destroyed in reverse order, so the directory also outlives the pipe object.
    TempDir dir;
    CIpmiPipe pipe{(dir / "pipe.in").c_str()};
    ServiceLoopState state;
    int hold = -1;
};

TEST_F(TurnTest, ReplyPathOfExactly27CharactersIsUsedWhole) {
    // Pads the directory prefix up to the field size: a 16-character prefix gets 11 letters. The
    // prefix must not be longer than 27, since the unsigned subtraction would wrap to a huge
    // count.
    std::string path = dir / "";
    path += std::string(kReplyPathField - path.size(), 'r');
    ASSERT_EQ(path.size(), 27u);
    ReplyPipe reply(path);
    // A real FIFO waits at the 26-character path, so an answer sent to a cut path is caught there
    // instead of showing up only as a missing file.
    ReplyPipe shorter(path.substr(0, 26));  // where a cut path would lead
    // The path fills its whole field and leaves no room for a terminating zero, so its end can
    // only be found from the field size.
    Serve(Message(path, RequestOf({.opCode = OP_GET_PACKAGE_INFO})));
    ResponseBlock rsp = Decode(reply.Take());
    EXPECT_EQ(rsp.opCode, OP_GET_PACKAGE_INFO);
    EXPECT_STREQ(rsp.data.PkgData.szFWVersion, "B.02.15");
    EXPECT_EQ(shorter.Take(), "");
}

TEST_F(TurnTest, RelativeReplyPathIsTakenFromTheWorkingDirectory) {
    // The working directory belongs to the whole process, so it has to be put back for later
    // tests. Between the two chdir calls only EXPECT checks are used; a fatal one would return
    // before the restore.
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    {
        ReplyPipe reply(dir / "rel");
        Serve(Message("rel", RequestOf({.opCode = OP_GET_IPMI_INFO})));
        EXPECT_EQ(Decode(reply.Take()).opCode, OP_GET_IPMI_INFO);
    }
    ASSERT_EQ(chdir(old), 0);
}

// Runs the steps of a turn by hand, in the order connect, read, write, disconnect, to look at the
// raw block before any opcode is acted on.
TEST_F(TurnTest, AllRequestBytesReachTheBlock) {
    RequestBlock rq{};
    auto* pb = reinterpret_cast<unsigned char*>(&rq);
    // Each byte gets its own nonzero value, 0xA0 up to 0xBF for the 32 bytes, so a lost, shifted
    // or zeroed byte shows in the comparison.
    for (size_t i = 0; i < sizeof(rq); ++i) pb[i] = static_cast<unsigned char>(0xA0 + i);
    ReplyPipe reply(dir / "r");
    Send(hold, Message(reply.path(), rq));
    // Starts at 1 so that a zero afterwards proves the call stored its result.
    ErrorType error = 1;
    pipe.ConnectPipe(&error);
    ASSERT_EQ(error, 0u);
    // Twice the size asked for and zeroed first: if Read stored more than 32 bytes, the check of
    // block[32] could see it.
    char block[64];
    std::memset(block, 0, sizeof(block));
    DWORD cbRead = 0;
    pipe.Read(block, 32, &cbRead, &error);
    ASSERT_EQ(error, 0u);
    EXPECT_EQ(cbRead, 32u);
    EXPECT_EQ(0, std::memcmp(block, &rq, 32)) << "params included";
    EXPECT_EQ(block[32], 0);
    char answer[53] = {};
    DWORD cbWritten = 0;
    pipe.Write(answer, 53, &cbWritten, &error);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(cbWritten, 53u);
    pipe.DisconnectPipe();
    EXPECT_EQ(reply.Take().size(), 53u);
}

TEST_F(TurnTest, EveryResponseIsWholeAndCarriesItsOpcode) {
    struct Case {
        Index opCode, iPackage, iUnit;
        ErrorType status;
        Index cbData;
    } cases[] = {
        {OP_GET_IPMI_INFO, 0, 0, 0, 16},
        {OP_GET_PACKAGE_INFO, 1, 0, 0, 29},
        {OP_GET_PACKAGE_INFO, 7, 0, ERR_NO_PACKAGE, 29},
        {OP_GET_SENSOR_READING, 0, 2, 0, 26},
        {OP_GET_SENSOR_SDR, 0, 1, 0, 41},
        {OP_GET_SENSOR_SDR, 1, 0, ERR_NO_SENSOR, 41},
        {5, 0, 0, 0, 0},
    };
    // The rows show that cbData varies with the opcode while the message stays 53 bytes. A failed
    // lookup reports the same data size as a good one, 29 for package 7 as for package 1, and
    // opcode 5 is answered with status 0 and no data.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opCode);
        ReplyPipe reply(dir / "r");
        Serve(Message(reply.path(), RequestOf({.opCode = c.opCode, .iPackage = c.iPackage, .iUnit = c.iUnit})));
        std::string bytes = reply.Take();
        ASSERT_EQ(bytes.size(), 53u);
        ResponseBlock rsp = Decode(bytes);
        EXPECT_EQ(rsp.opCode, c.opCode);
        EXPECT_EQ(rsp.status, c.status);
        EXPECT_EQ(rsp.cbData, c.cbData);
    }
}

TEST_F(TurnTest, NothingOfAnEarlierAnswerLeaksIntoTheNext) {
    ReplyPipe reply(dir / "r");
    Serve(Message(reply.path(), RequestOf({.opCode = OP_GET_SENSOR_SDR, .iUnit = 1})));
    // Proves that the first answer really put nonzero data into the block; without that, the zeros
    // checked below would show nothing.
    ASSERT_EQ(Decode(reply.Take()).data.tSdr.recordId, 2);
    Serve(Message(reply.path(), RequestOf({.opCode = 9})));
    std::string bytes = reply.Take();
    ASSERT_EQ(bytes.size(), 53u);
    ResponseBlock rsp = Decode(bytes);
    EXPECT_EQ(rsp.opCode, 9u);
    EXPECT_EQ(rsp.cbData, 0u);
    // The first 4 bytes are the opcode, here 9. The other 53 - 4 = 49 hold status, cbData and the
    // data area, where the earlier SDR would still be visible if the block were reused without
    // clearing.
    EXPECT_EQ(bytes.substr(4), std::string(49, '\0'));
}

TEST_F(TurnTest, HostileRequestsGetNothingAndChangeNothing) {
    const std::string regular = dir / "file";
    const std::string contents = "keep me\n";
    std::ofstream(regular) << contents;
    // The link leads to the regular file, so its case expects the type of the target but the path
    // of the link in the cause.
    ASSERT_EQ(symlink(regular.c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "subdir").c_str(), 0700), 0);

    // A FIFO already full: the service must not wait for room.
    ReplyPipe full(dir / "full");
    // A nonblocking open for writing fails with ENXIO when a FIFO has no reader, so the reply pipe
    // has to exist and be open first.
    bmctest::FdGuard fullWriter(open(full.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    const int hFull = fullWriter.h;
    ASSERT_GE(hFull, 0);
    std::string filler(4096, 'x');
    size_t cbFull = 0;
    // Writes until the FIFO refuses another chunk. With a capacity of 64 KiB, for example, sixteen
    // chunks of 4096 fill it completely, which leaves no room for a 53-byte answer. The total is
    // kept to show later that nothing was added.
    for (ssize_t n; (n = write(hFull, filler.data(), filler.size())) > 0;) cbFull += static_cast<size_t>(n);

    // Each costs one request; the pipe keeps the cause, with the system's
    // error number where a call failed, and client paths made printable.
    const std::string unprintable = "/tmp/\x1b]0;x\n";
    const RequestBlock info = RequestOf({.opCode = OP_GET_IPMI_INFO});
    struct Case {
        const char* what;
        std::string message;  // empty: a single zero byte
        int nErrno;
        std::string cause;
    } cases[] = {
        {"empty message", "", 0, "a read of 1 byte from the request pipe is not whole 59-byte messages"},
        {"one byte", std::string(1, '/'), 0, "a read of 1 byte from the request pipe"},
        {"path only", (dir / "good").append(kReplyPathField - (dir / "good").size(), '\0'), 0, "a read of 27 bytes"},
        {"58 bytes", Message(dir / "good", info).substr(0, 58), 0, "a read of 58 bytes"},
        {"regular file", Message(regular, info), 0, "reply path " + regular + " is a regular file"},
        {"symlink to a regular file", Message(dir / "link", info), 0,
         "reply path " + dir / "link" + " is a regular file"},
        {"directory", Message(dir / "subdir", info), 0, "reply path " + dir / "subdir" + " is a directory"},
        {"/dev/null", Message("/dev/null", info), 0, "reply path /dev/null is a device"},
        {"missing path", Message(dir / "none", info), ENOENT,
         "reply path " + dir / "none" + ": No such file or directory"},
        {"unprintable path", Message(unprintable, info), ENOENT,
         "reply path /tmp/\\x1B]0;x\\x0A: No such file or directory"},
        {"empty path", Message("", info), 0, "an empty reply path"},
        {"full FIFO", Message(full.path(), info), EAGAIN,
         "cannot write reply pipe " + full.path() + ": Resource temporarily unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReplyPipe good(dir / "good");  // must hear nothing from a short message naming it
        // The count runs on through all cases, so each case is measured against its own starting
        // value.
        const Index nDropped = pipe.DroppedRequests();
        // A short message must not be completed by the next client's bytes:
        // served alone, then good must have heard nothing.
        Send(hold, c.message.empty() ? std::string(1, '\0') : c.message);
        ServeOneRequest(pipe, state);
        EXPECT_EQ(pipe.DroppedRequests(), nDropped + 1);
        EXPECT_EQ(pipe.LastCause().nErrno, c.nErrno) << pipe.LastCause().strText;
        // Matches the beginning only, so a row may give just the part of the cause that matters to
        // it.
        EXPECT_EQ(pipe.LastCause().strText.rfind(c.cause, 0), 0u) << pipe.LastCause().strText;
        EXPECT_EQ(good.Take(), "");
        EXPECT_EQ(ReadFile(regular), contents);
        struct stat st;
        // lstat looks at the link itself. stat would follow it and could not tell a link from a
        // file put in its place.
        ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(stat((dir / "subdir").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_FALSE(access((dir / "none").c_str(), F_OK) == 0) << "the service never creates a reply path";
        ExpectServed(c.what);
        EXPECT_EQ(pipe.DroppedRequests(), nDropped + 1) << "a request answered is not dropped";
    }
    // Checked after the loop because Take empties the FIFO, and the case that needs it full would
    // then find room.
    EXPECT_EQ(full.Take().size(), cbFull) << "the full FIFO got no bytes added";
}

TEST_F(TurnTest, RandomMessagesNeverStopTheService) {
    // The fixed seed gives the same 300 messages on each run, so a failure at message i can be
    // repeated.
    std::mt19937 rng(12345);
    ReplyPipe reply(dir / "r");
    // Counted once the fixture and the reply pipe hold their descriptors, so any later difference
    // comes from the turns.
    const int before = bmctest::OpenDescriptorCount();
    for (int i = 0; i < 300; ++i) {
        // Even rounds keep all 59 random bytes, path included. Odd rounds keep only the last 32
        // and put a valid 27-byte path in front, so they must be answered whatever the block
        // holds.
        std::string m(kRequestMessageSize, '\0');
        for (char& ch : m) ch = static_cast<char>(rng());
        // Every other message names a real reply pipe with a random block.
        if (i % 2) m = Message(reply.path(), RequestBlock{}).substr(0, kReplyPathField) + m.substr(kReplyPathField);
        Serve(m);
        // Emptied in even rounds too, so that no bytes left over can be taken for the answer to a
        // later message.
        std::string answer = reply.Take();
        if (i % 2) {
            ASSERT_EQ(answer.size(), 53u) << "message " << i;
            // The opcode is the first field of both blocks: offset 27 in the message, after the
            // path, and offset 0 in the answer.
            EXPECT_EQ(0, std::memcmp(answer.data(), m.data() + kReplyPathField, 4)) << "opcode echoed";
        }
    }
    EXPECT_EQ(bmctest::OpenDescriptorCount(), before) << "no descriptor leaked";
    ExpectServed("random messages");
}

// Stops a turn halfway, after Read and before DisconnectPipe, because only then are the request
// pipe and the reply pipe both open in the service.
TEST_F(TurnTest, DescriptorsAreCloseOnExec) {
    ReplyPipe reply(dir / "r");
    Send(hold, Message(reply.path(), RequestOf({.opCode = OP_GET_IPMI_INFO})));
    const int before = bmctest::OpenDescriptorCount();
    ErrorType error = 1;
    pipe.ConnectPipe(&error);
    ASSERT_EQ(error, 0u);
    char block[32];
    DWORD cb = 0;
    pipe.Read(block, 32, &cb, &error);
    ASSERT_EQ(error, 0u);
    // The request pipe is held from InitPipe on; the turn opens the reply pipe.
    ASSERT_EQ(bmctest::OpenDescriptorCount(), before + 1);
    int checked = 0;
    for (int h = 0; h < 1024 && checked < 2; ++h) {
        char link[64], target[4096];
        std::snprintf(link, sizeof(link), "/proc/self/fd/%d", h);
        // readlink adds no terminating zero, so one byte of the buffer is kept back for it.
        ssize_t n = readlink(link, target, sizeof(target) - 1);
        // Numbers without an open descriptor give no link. hold is skipped because it leads to the
        // same pipe.in and is the test's own, not the service's.
        if (n <= 0 || h == hold) continue;
        target[n] = '\0';
        if (std::string(target) == dir / "pipe.in" || std::string(target) == reply.path()) {
            EXPECT_TRUE(fcntl(h, F_GETFD) & FD_CLOEXEC) << target;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 2);
    char answer[53] = {};
    pipe.Write(answer, 53, &cb, &error);
    pipe.DisconnectPipe();
    // DisconnectPipe gives back the one descriptor the turn added; the request pipe stays open.
    EXPECT_EQ(bmctest::OpenDescriptorCount(), before);
}

TEST(InitPipe, CreatesOrReusesOnlyItsOwnFifo) {
    TempDir dir;
    struct stat st;
    {
        CIpmiPipe pipe((dir / "new").c_str());
        ASSERT_EQ(pipe.InitPipe(), 0u);
        ASSERT_EQ(lstat((dir / "new").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    {
        ASSERT_EQ(mkfifo((dir / "old").c_str(), 0600), 0);
        // The mode given to mkfifo is reduced by the umask, 0666 becoming 0644 under 022. chmod is
        // not, so the FIFO is sure to start with the wide mode.
        ASSERT_EQ(chmod((dir / "old").c_str(), 0666), 0);
        CIpmiPipe pipe((dir / "old").c_str());
        EXPECT_EQ(pipe.InitPipe(), 0u) << "a pipe left by a killed run is reused";
        ASSERT_EQ(lstat((dir / "old").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << "and its mode taken back";
    }
    std::ofstream(dir / "file") << "x";
    ASSERT_EQ(mkdir((dir / "subdir").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((dir / "target").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    // Each name fails for one reason. The link's target is a proper FIFO of this user with mode
    // 0700, so being a link is enough for refusal, and a missing parent directory is not created.
    for (const char* name : {"file", "subdir", "link", "missing-dir/pipe.in"}) {
        CIpmiPipe pipe((dir / name).c_str());
        EXPECT_EQ(pipe.InitPipe(), 1u) << name;
    }
    EXPECT_EQ(ReadFile(dir / "file"), "x");
    // Giving a file to another user takes root, so this part is left out for other users.
    if (geteuid() == 0) {
        ASSERT_EQ(mkfifo((dir / "theirs").c_str(), 0700), 0);
        ASSERT_EQ(chown((dir / "theirs").c_str(), 4242, 4242), 0);
        CIpmiPipe pipe((dir / "theirs").c_str());
        EXPECT_EQ(pipe.InitPipe(), 1u) << "a FIFO of another user";
    }
}

TEST(ServiceThread, TwoQueuedClientsAreEachAnsweredOnTheirOwnPipe) {
    bmctest::StartSampleInventory();
    TempDir dir;
    ReplyPipe first(dir / "a"), second(dir / "b");
    {
        CIpmiPipe pipe((dir / "pipe.in").c_str());
        ASSERT_EQ(pipe.InitPipe(), 0u);
    }
    // Both clients write while no service runs, and keep their ends open.
    bmctest::FdGuard firstWriter(bmctest::HoldOpen(dir / "pipe.in"));
    // With no service running, this open would fail with ENXIO unless the first holder keeps the
    // FIFO readable, so the order of the two opens matters. Both stay open because a FIFO loses
    // its queued bytes when its last descriptor closes.
    bmctest::FdGuard secondWriter(open((dir / "pipe.in").c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
    const int hFirst = firstWriter.h, hSecond = secondWriter.h;
    ASSERT_GE(hFirst, 0);
    ASSERT_GE(hSecond, 0);
    Send(hFirst, Message(first.path(), RequestOf({.opCode = OP_GET_SENSOR_READING, .iUnit = 1})));
    Send(hSecond, Message(second.path(), RequestOf({.opCode = OP_GET_SENSOR_SDR, .iUnit = 2})));
    {
        bmctest::ServiceThread service(dir / "pipe.in");
        // The service runs in its own thread here, so unlike in TurnTest the answer may not be
        // there yet and Take is given a time limit.
        ResponseBlock a = Decode(first.Take(5000));
        ResponseBlock b = Decode(second.Take(5000));
        EXPECT_EQ(a.opCode, OP_GET_SENSOR_READING);
        EXPECT_EQ(a.data.tReadings.tAnalog.bRawReading, 11);
        EXPECT_EQ(b.opCode, OP_GET_SENSOR_SDR);
        EXPECT_EQ(b.data.tSdr.sensorNumber, 0x32);
    }
}

// Clients that use the FIFO the plain way: open, one write, close at once,
// then wait for the answer. Nothing they queued may be lost, whenever the
// service's turns end.
TEST(ServiceThread, RawClientsThatWriteAndCloseAreAllAnswered) {
    bmctest::StartSampleInventory();
    TempDir dir;
    bmctest::ServiceThread service(dir / "pipe.in");
    constexpr int kClients = 8, kRequests = 500;
    std::atomic<int> answered{0}, lost{0}, refused{0};
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
        // c is captured by value because the loop changes it while threads run. The rest is
        // captured by reference, which holds because all threads are joined before those locals go
        // away.
        clients.emplace_back([&, c] {
            // Held for reading and writing, as a client that asks many times
            // holds it: the service's close then ends no wait early.
            const std::string replyPath = dir / ("r" + std::to_string(c));
            // A client that stops here counts nothing, but the final total then falls 500 short
            // and the test fails.
            if (mkfifo(replyPath.c_str(), 0600) != 0) return;
            bmctest::FdGuard reply(open(replyPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
            for (int i = 0; i < kRequests; ++i) {
                const Index op = i % 2 ? OP_GET_SENSOR_READING : OP_GET_IPMI_INFO;
                RequestBlock rq = RequestOf({.opCode = op, .iUnit = static_cast<Index>(i % 3)});
                // Numbers the requests from 0 to 3999 without a repeat: request 7 of client 3
                // carries 3 * 500 + 7 = 1507.
                rq.params.param1 = static_cast<Index>(c * kRequests + i);
                // O_NONBLOCK turns a moment without a reader into an immediate ENXIO, counted as
                // refused, where a blocking open would wait and hide it.
                int h = open((dir / "pipe.in").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                const std::string m = Message(replyPath, rq);
                if (h < 0 || write(h, m.data(), m.size()) != static_cast<ssize_t>(m.size())) {
                    ++refused;
                    if (h >= 0) close(h);
                    continue;
                }
                close(h);
                std::string bytes;
                pollfd pfd{reply.h, POLLIN, 0};
                char buf[128];
                // Collects until 53 bytes are there, since they may come in pieces. After five
                // seconds of silence the loop ends, and the short result is counted as lost.
                while (bytes.size() < sizeof(ResponseBlock) && poll(&pfd, 1, 5000) == 1) {
                    ssize_t n = read(reply.h, buf, sizeof(buf));
                    if (n <= 0) break;
                    bytes.append(buf, static_cast<size_t>(n));
                }
                ResponseBlock rsp{};
                if (bytes.size() == sizeof(rsp)) std::memcpy(&rsp, bytes.data(), sizeof(rsp));
                // The size is tested first, so a partial answer is never judged by its fields.
                // Readings follow the unit: i = 5 is odd, asks for unit 5 % 3 = 2 and expects 12.
                const bool right = bytes.size() == sizeof(rsp) && rsp.opCode == op && rsp.status == 0 &&
                                   (op == OP_GET_IPMI_INFO ? rsp.data.IpmiData.nPackages == 2
                                                           : rsp.data.tReadings.tAnalog.bRawReading == 10 + i % 3);
                ++(right ? answered : lost);
            }
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(refused, 0) << "no open or write failed (ENXIO, EPIPE)";
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(answered, kClients * kRequests);
}

// A short write among whole ones: no answer is ever built from the bytes of
// two writes. The short writer's bytes begin with a reply path of its own,
// which a 59-byte read across it and the next message would answer.
TEST(ServiceThread, ShortWriteIsDroppedAndNothingMixedIsAnswered) {
    bmctest::StartSampleInventory();
    struct Case {
        const char* name;
        bool fQueued;  // everything queued before the service reads, or one by one
    } cases[] = {{"short write alone in its read", false}, {"short write queued among others", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ReplyPipe before(dir / "before"), shortWriter(dir / "short"), after(dir / "after"), next(dir / "next");
        {
            CIpmiPipe made((dir / "pipe.in").c_str());
            ASSERT_EQ(made.InitPipe(), 0u);
        }
        bmctest::FdGuard writer(bmctest::HoldOpen(dir / "pipe.in"));
        ASSERT_GE(writer.h, 0);
        // Thirty bytes are the whole 27-byte path and 3 bytes of the block. A 59-byte read
        // starting here would add 29 bytes of the next message and find a valid reply path in
        // front, which is why shortWriter must stay silent.
        const std::string shortBytes =
            Message(shortWriter.path(), RequestOf({.opCode = OP_GET_IPMI_INFO})).substr(0, 30);
        // Held by pointer because the start moves: before the first send when messages go one by
        // one, after the third when all are queued.
        std::unique_ptr<bmctest::ServiceThread> service;
        if (!c.fQueued) service = std::make_unique<bmctest::ServiceThread>(dir / "pipe.in");
        Send(writer.h, Message(before.path(), RequestOf({.opCode = OP_GET_SENSOR_READING, .iUnit = 1})));
        if (!c.fQueued) {
            EXPECT_EQ(Decode(before.Take(5000)).opCode, OP_GET_SENSOR_READING);
            // The answer can arrive before its turn has ended. Waiting for the end keeps the short
            // write out of the first message's read.
            ASSERT_TRUE(service->WaitForTurns(1));
        }
        Send(writer.h, shortBytes);
        // Read alone: the service has taken it, and ended that turn, before
        // the next message is written.
        if (!c.fQueued) {
            ASSERT_TRUE(service->WaitForTurns(2));
        }
        Send(writer.h, Message(after.path(), RequestOf({.opCode = OP_GET_SENSOR_SDR, .iUnit = 2})));
        // By now 59 + 30 + 59 = 148 bytes are queued, which is not a multiple of 59, so the first
        // read cannot be split into whole messages.
        if (c.fQueued) service = std::make_unique<bmctest::ServiceThread>(dir / "pipe.in");

        if (!c.fQueued) {
            EXPECT_EQ(Decode(after.Take(5000)).opCode, OP_GET_SENSOR_SDR) << "a message after the drained bytes";
        } else {
            // What was queued is taken in the first read, before next comes.
            ASSERT_TRUE(service->WaitForTurns(1));
        }
        Send(writer.h, Message(next.path(), RequestOf({.opCode = OP_GET_IPMI_INFO})));
        EXPECT_EQ(Decode(next.Take(5000)).opCode, OP_GET_IPMI_INFO) << "the next client is served";
        // Answered in order: whatever came before next has been dealt with.
        if (c.fQueued) {
            // Dropped with the short write, or answered whole: never mixed.
            for (ReplyPipe* p : {&before, &after}) {
                // No wait is needed: the answer to next has arrived, so an answer to either of
                // these would already be in its pipe.
                const std::string bytes = p->Take();
                if (!bytes.empty()) {
                    EXPECT_EQ(Decode(bytes).status, 0u) << p->path();
                }
            }
        }
        EXPECT_EQ(shortWriter.Take(), "") << "the short writer, or a path made of mixed bytes, got an answer";
        service.reset();
    }
}

}  // namespace
