// httpmedia-cat end to end: the built program, loading the built plug-in,
// against the loopback test server. What it writes must be the served bytes,
// and its exit status must tell how the stream ended.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "stock_server.h"
#include "test_server.h"

namespace {

using httpmedia::testing::FirstBodyMismatch;
using httpmedia::testing::ProcessRun;
using httpmedia::testing::ReadWholeFile;
using httpmedia::testing::RunProcess;
using httpmedia::testing::ScratchDir;
using httpmedia::testing::StockServer;
using httpmedia::testing::TestServer;

// Runs httpmedia-cat with arguments, stdout and stderr going to files (so
// stderr is never a terminal) and stdin closed.
ProcessRun RunCat(const std::vector<std::string>& arguments, bool name_the_plugin = true) {
  std::vector<std::string> all{HTTPMEDIA_CAT};
  if (name_the_plugin) all.push_back("--plugin=" HTTPMEDIA_PLUGIN);
  all.insert(all.end(), arguments.begin(), arguments.end());
  return RunProcess(all);
}

// The same with variables added to its environment.
ProcessRun RunCatWith(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment) {
  std::vector<std::string> all{HTTPMEDIA_CAT, "--plugin=" HTTPMEDIA_PLUGIN};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return RunProcess(all, environment);
}

// The plug-in's sleeps a hundred times shorter.
std::string FastSleep() { return "LD_PRELOAD=" HTTPMEDIA_FAST_SLEEP; }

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

// Each class of failure, even with -q: its own exit status and one line
// saying why, the URL's user and password shown as ***. The plug-in's
// 20-second limits run out in a fifth of a second here (fast_sleep.cpp).
TEST_F(CatTest, EachFailureSaysWhyInOneLineWithItsOwnExitStatus) {
  std::string refused;
  {
    TestServer gone;  // a port that was just free and now refuses
    refused = gone.Url("/a");
  }
  StockServer tls(1000, /*https=*/true);  // its CA is not trusted here
  const std::string port = std::to_string(server_.Port());
  const std::string secret = "http://alice:s3cr3tPW@127.0.0.1:" + port;
  const struct {
    std::string url;
    int code;
    std::string line;
  } cases[] = {
      {secret + "/a?status=401", 7,
       "could not open http://***@127.0.0.1:" + port +
           "/a?status=401: the server answered 401 Unauthorized"},
      {server_.Url("/a?status=503"), 7, "the server answered 503 Service Unavailable"},
      {"http://alice:s3cr3tPW@name.invalid/a", 8,
       "could not open http://***@name.invalid/a: the server's name could not be resolved"},
      {refused, 8, "the server refused the connection"},
      {tls.Running() ? tls.Url("/a") : refused, tls.Running() ? 9 : 8,
       tls.Running() ? ": TLS: " : "refused"},
      {secret + "/a?never_answer=1", 10, "the server did not answer within 20 s"},
      {server_.Url("/a?size=4000000&stall_after=100000"), 10, "a read timed out at byte 100000"},
      {secret + "/a?size=4000000&drop_after=1500000", 2,
       "the stream was cut at byte 1500000 of 4000000"},
      {server_.Url("/a?size=0"), 1, "the body is empty"},
      // A broadcast whose station stays down longer than the retry budget.
      {server_.Url("/live?live=1&rate=400000&size=100000000&drop_after=100000&faults=2&busy=503"
                   "&busy_count=999&busy_after=2"),
       2, "the stream was cut at byte 100000 ("},
  };
  for (const auto& c : cases) {
    const ProcessRun run = RunCatWith({"-q", "-o", "/dev/null", c.url}, {FastSleep()});
    EXPECT_EQ(run.code, c.code) << c.url << "\n" << run.err;
    EXPECT_NE(run.err.find(c.line), std::string::npos) << c.line << "\n" << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.find("s3cr3tPW"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("alice"), std::string::npos) << run.err;
  }
}

// A reader that goes away early is an output error (4), not a death by
// SIGPIPE; and the body never goes to a terminal unless asked for with -o -.
TEST_F(CatTest, AClosedPipeIsAnOutputErrorAndATerminalGetsNoBody) {
  const std::string cat = std::string(HTTPMEDIA_CAT) + " --plugin=" HTTPMEDIA_PLUGIN " ";
  const ProcessRun piped = RunProcess(
      {"bash", "-c", "set -o pipefail; " + cat + server_.Url("/a?size=5000000") + " | head -c 10"});
  EXPECT_EQ(piped.code, 4) << piped.Describe();
  EXPECT_EQ(piped.out.size(), 10u);
  EXPECT_NE(piped.err.find("cannot write the output: the pipe was closed"), std::string::npos)
      << piped.err;

  server_.ClearRequests();
  // script(1) gives the program a terminal for its standard output.
  const ProcessRun terminal =
      RunProcess({"script", "-qec", cat + server_.Url("/a?size=1000"), "/dev/null"});
  EXPECT_EQ(terminal.code, 64) << terminal.Describe();
  EXPECT_NE(terminal.out.find("the body is not written to a terminal"), std::string::npos)
      << terminal.out;
  EXPECT_TRUE(server_.Requests().empty());
  const ProcessRun asked =
      RunProcess({"script", "-qec", cat + "-o - " + server_.Url("/a?size=1000"), "/dev/null"});
  EXPECT_EQ(asked.code, 0) << asked.Describe();
}

TEST_F(CatTest, BodyCutShortExitsWithTwoAfterDeliveringWhatCame) {
  const ProcessRun run = RunCat({server_.Url("/a?size=4000000&drop_after=1500000")});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out.size(), 1'500'000u);
  EXPECT_EQ(Mismatch(0, run.out), run.out.size());
  EXPECT_NE(run.err.find("cut at byte 1500000 of 4000000"), std::string::npos) << run.err;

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
        "range request, try 1, from 1500000", "Range: bytes=1500000-, If-Range: \"v1-"}},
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
      // A redirect's Location with credentials: followed, never shown (the
      // URL's own query holds them only encoded).
      {server_.Url("/a?redirect_to=http%3A%2F%2Fbob%3Ahunter2%40127.0.0.1%3A" + port +
                   "%2Fb%3Fsize%3D1000"),
       {"redirect to http://127.0.0.1:" + port + "/b?size=1000",
        "answer 200, Content-Type: application/octet-stream, Content-Length: 1000"}},
      // An error page served as 200, compressed: the answer line says so.
      {server_.Url("/a?raw=HTTP%2F1.1%20200%20OK%0D%0AContent-Type%3A%20text%2Fhtml%0D%0A"
                   "Content-Encoding%3A%20gzip%0D%0AContent-Length%3A%204%0D%0A%0D%0Aoops"),
       {"answer 200, Content-Type: text/html, Content-Length: 4, Content-Encoding: gzip"}},
  };
  for (const auto& c : cases) {
    const ProcessRun run = RunCat({"-vv", "-o", "/dev/null", c.url});
    for (const std::string& line : c.lines) {
      EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
    }
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("someone"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("bob:"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("hunter2@"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Authorization"), std::string::npos) << run.err;
  }
  // The client did send the credentials: the log left them out.
  bool authorized = false;
  for (const auto& request : server_.Requests()) authorized |= request.HasHeader("Authorization");
  EXPECT_TRUE(authorized);
}

// The log's variables as a user types them: in any case, and a wrong one
// said once, never silently taken for something else; a log file the
// user's alone.
TEST_F(CatTest, TheLogsVariablesAreTakenInAnyCaseAndAWrongOneIsSaidOnce) {
  ScratchDir scratch;
  const std::string file = (scratch.path() / "player.log").string();
  const struct {
    std::vector<std::string> environment;
    std::string said;  // on stderr, exactly once
  } cases[] = {
      {{"HTTPMEDIA_LOG=STDERR", "HTTPMEDIA_LOG_LEVEL=Debug"}, "download chunk at 0: 1000 of 1000"},
      {{"HTTPMEDIA_LOG=Debug"}, "answer 200, Content-Type: application/octet-stream"},
      {{"HTTPMEDIA_LOG=stderr", "HTTPMEDIA_LOG_LEVEL=verbose"},
       "HTTPMEDIA_LOG_LEVEL: \"verbose\" is not a level (info or debug); logging at info"},
      {{"HTTPMEDIA_LOG=" + file + "/x"}, "HTTPMEDIA_LOG: cannot open " + file + "/x ("},
      {{"HTTPMEDIA_LOG=" + file}, ""},
  };
  for (const auto& c : cases) {
    const ProcessRun run =
        RunCatWith({"-o", "/dev/null", server_.Url("/a?size=1000")}, c.environment);
    EXPECT_EQ(run.code, 0) << run.Describe();
    if (c.said.empty()) continue;
    const std::size_t at = run.err.find(c.said);
    EXPECT_NE(at, std::string::npos) << c.said << "\n" << run.err;
    EXPECT_EQ(run.err.find(c.said, at + 1), std::string::npos) << run.err;
  }
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_NE(ReadWholeFile(file).find("open " + server_.Url("/a?size=1000")), std::string::npos);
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
