// httpmedia-cat end to end: the built program, loading the built plug-in,
// against the loopback test server. What it writes must be the served bytes,
// and its exit status must tell how the stream ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "test_server.h"

namespace {

using httpmedia::testing::FirstBodyMismatch;
using httpmedia::testing::ProcessRun;
using httpmedia::testing::ReadWholeFile;
using httpmedia::testing::RunProcess;
using httpmedia::testing::ScratchDir;
using httpmedia::testing::TestServer;

// Runs httpmedia-cat with arguments, stdout and stderr going to files (so
// stderr is never a terminal) and stdin closed.
ProcessRun RunCat(const std::vector<std::string>& arguments, bool name_the_plugin = true) {
  std::vector<std::string> all{HTTPMEDIA_CAT};
  if (name_the_plugin) all.push_back("--plugin=" HTTPMEDIA_PLUGIN);
  all.insert(all.end(), arguments.begin(), arguments.end());
  return RunProcess(all);
}

std::size_t Mismatch(std::uint64_t start, const std::string& data) {
  return FirstBodyMismatch(start, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

class CatTest : public ::testing::Test {
 protected:
  TestServer server_;
};

// Five megabytes wrap the plug-in's three-megabyte ring, and an odd read
// size cuts reads across chunk and ring boundaries.
TEST_F(CatTest, WritesTheWholeBodyByteExactAndNothingOnStderr) {
  ScratchDir scratch;
  const std::filesystem::path file = scratch.path() / "body";
  const ProcessRun run =
      RunCat({"-b", "12345", "-o", file.string(), server_.Url("/a?size=5000000")});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");  // no progress line where stderr is no terminal
  EXPECT_EQ(run.out, "");
  const std::string body = ReadWholeFile(file);
  EXPECT_EQ(body.size(), 5'000'000u);
  EXPECT_EQ(Mismatch(0, body), body.size());
}

// With no Content-Length the plug-in reports a stand-in length; the stream
// ending well before it is the normal end, not a short one.
TEST_F(CatTest, StreamWithoutALengthEndsCleanlyAtItsEnd) {
  const ProcessRun run = RunCat({server_.Url("/a?size=2500000&framing=close")});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out.size(), 2'500'000u);
  EXPECT_EQ(Mismatch(0, run.out), run.out.size());
}

TEST_F(CatTest, SeekAndRangeDeliverExactlyTheirSlice) {
  const ProcessRun seek = RunCat({"--seek", "3500000", server_.Url("/a?size=5000000")});
  EXPECT_EQ(seek.code, 0) << seek.err;
  EXPECT_EQ(seek.out.size(), 1'500'000u);
  EXPECT_EQ(Mismatch(3'500'000, seek.out), seek.out.size());

  const ProcessRun range = RunCat({"-b", "64k", "--range=100000:250000", server_.Url("/a")});
  EXPECT_EQ(range.code, 0) << range.err;
  EXPECT_EQ(range.out.size(), 250'000u);
  EXPECT_EQ(Mismatch(100'000, range.out), range.out.size());
}

TEST_F(CatTest, OpenFailuresExitWithOne) {
  const ProcessRun missing = RunCat({server_.Url("/a?status=404")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("could not open"), std::string::npos) << missing.err;

  std::string refused_url;
  {
    TestServer gone;  // a port that was just free and now refuses
    refused_url = gone.Url("/a");
  }
  EXPECT_EQ(RunCat({refused_url}).code, 1);
}

TEST_F(CatTest, BodyCutShortExitsWithTwoAfterDeliveringWhatCame) {
  const ProcessRun run = RunCat({server_.Url("/a?size=4000000&drop_after=1500000")});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out.size(), 1'500'000u);
  EXPECT_EQ(Mismatch(0, run.out), run.out.size());
  EXPECT_NE(run.err.find("ended at byte 1500000 of 4000000"), std::string::npos) << run.err;

  // A range reaching past the end is cut short the same way.
  EXPECT_EQ(RunCat({"--range", "900000:200000", server_.Url("/a")}).code, 2);
}

TEST_F(CatTest, SeekPastTheLengthAndBadCommandLinesAreRefused) {
  EXPECT_EQ(RunCat({"--seek", "1000001", server_.Url("/a")}).code, 3);

  server_.ClearRequests();
  EXPECT_EQ(RunCat({"--seek", "1", "--range", "0:1", server_.Url("/a")}).code, 64);
  EXPECT_EQ(RunCat({"--read-size", "0", server_.Url("/a")}).code, 64);
  EXPECT_EQ(RunCat({server_.Url("/a"), server_.Url("/b")}).code, 64);
  // Usage errors stop before anything is opened.
  EXPECT_TRUE(server_.Requests().empty());
}

// -v turns on the plug-in's log: for each situation the line that says what
// was decided and why, and never a password or an Authorization header (the
// client sends one for a URL's credentials).
TEST_F(CatTest, VerboseLogSaysWhatWasDecidedAndWhyWithoutSecrets) {
  const std::string port = std::to_string(server_.Port());
  const struct {
    std::string url;
    std::vector<std::string> lines;
  } cases[] = {
      {server_.Url("/a?size=4000000&ranges=1&drop_after=1500000"),
       {"drop: the transfer ended at 1500000 of 4000000 (the connection broke); resuming from "
        "1500000",
        "range request, try 1, from 1500000", "with Range: bytes=1500000-, If-Range: \"v1-"}},
      {server_.Url("/a?size=4000000&ranges=1&drop_after=1500000&replaced=honour"),
       {"range answer: changed: the answer carries another version",
        "the resource changed: no byte of the new version enters the ring"}},
      {server_.Url("/a?size=2500000&framing=chunked"),
       {"length unknown: the body is sent with Transfer-Encoding: chunked",
        "ranges not usable: the length is unknown"}},
      {server_.Url("/a?status=404"), {"answer 404", "open fails: the answer's status is an error"}},
      // An '@' past the host is the path's, and stays.
      {"http://someone:s3cret@127.0.0.1:" + port + "/a?size=1000&by=me@home",
       {"open http://127.0.0.1:" + port + "/a?size=1000&by=me@home",
        "download chunk at 0: 1000 of 1000"}},
  };
  for (const auto& c : cases) {
    const ProcessRun run = RunCat({"-vv", "-o", "/dev/null", c.url});
    for (const std::string& line : c.lines) {
      EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
    }
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("someone"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Authorization"), std::string::npos) << run.err;
  }
  // The client did send the credentials: the log left them out.
  bool authorized = false;
  for (const auto& request : server_.Requests()) authorized |= request.HasHeader("Authorization");
  EXPECT_TRUE(authorized);
}

// The README's first command: no URL, no plug-in named (the program finds
// the one built beside it), the sample served and checked.
TEST(CatSample, StreamsTheBuiltInSampleThroughThePlugin) {
  const ProcessRun run = RunCat({}, /*name_the_plugin=*/false);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("streamed 7938044 bytes"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("matches the sample"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

}  // namespace
