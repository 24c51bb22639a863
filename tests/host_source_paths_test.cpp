// The built plug-in names its sources relative to the project root: in the
// messages a host receives, and nowhere in the library file (or its debug
// file) a path of the machine it was built on.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QoCodecPlugin.h"
#include "qo_host.h"

namespace {

std::vector<std::string> g_messages;

void StoreMessage(int32_t /*level*/, const char* text, int32_t length) {
  g_messages.emplace_back(text, static_cast<std::size_t>(length));
}

// The project root as the build machine names it (the test data folder is
// <root>/tests/data; under wine it carries a drive letter).
std::string SourceRoot() {
  std::string dir = QO_TEST_DATA_DIR;
  if (dir.size() > 2 && dir[1] == ':') dir.erase(0, 2);
  const std::string tail = "/tests/data";
  return dir.substr(0, dir.size() - tail.size());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(HostSourcePathsTest, MessagesNameTheSourceFileRelativeToTheProjectRoot) {
  qo_host::Library library(QO_PLUGIN_PATH);
  ASSERT_TRUE(library.Loaded()) << library.Error();
  const qo_host::Exports api = qo_host::FindExports(library);
  ASSERT_NE(api.set_logging, nullptr);
  ASSERT_NE(api.encode_alloc, nullptr);

  api.set_logging(&StoreMessage);
  qo_host::Encoder encoder(api.encode_alloc);
  ASSERT_TRUE(encoder.Valid());
  // Too small: refused with a message.
  EXPECT_EQ(encoder.Init(qo_host::Param(16, 16, QO_FOURCC_422P, false, 1000, 25, 1)),
            OruVideoResult::InitFailed);
  EXPECT_EQ(encoder.Free(), OruVideoResult::Ok);
  api.set_logging(nullptr);
  EXPECT_TRUE(library.Close());

  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0],
            "#QoCodec DN not support 16x16.\n>plugin/QoCodecPlugin/DNxCodec.cpp(53, 0)");
}

TEST(HostSourcePathsTest, TheLibraryHoldsNoPathOfTheBuildMachine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' instrumentation records the source names unmapped";
#endif
  const std::string root = SourceRoot();
  ASSERT_GT(root.size(), 1u) << QO_TEST_DATA_DIR;
  const std::string library = ReadFile(QO_PLUGIN_PATH);
  ASSERT_FALSE(library.empty()) << QO_PLUGIN_PATH;
  EXPECT_EQ(library.find(root), std::string::npos) << root << " in " << QO_PLUGIN_PATH;
  // The debug information beside a released library.
  const std::string debug = ReadFile(std::string(QO_PLUGIN_PATH) + ".debug");
  EXPECT_EQ(debug.find(root), std::string::npos) << root << " in " << QO_PLUGIN_PATH << ".debug";
}

}  // namespace
