// The built plug-in names its sources relative to the project root: in the
// messages a host receives, and nowhere in the library file (or its debug
// file) a path of the machine it was built on.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "QoCodecPlugin.h"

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
#if defined(_WIN32)
  const HMODULE module = LoadLibraryA(QO_PLUGIN_PATH);
  ASSERT_NE(module, nullptr);
  const auto symbol = [module](const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(module, name));
  };
#else
  void* const module = dlopen(QO_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  const auto symbol = [module](const char* name) { return dlsym(module, name); };
#endif
  const auto set_logging = reinterpret_cast<OruVideoSetLoggingFn>(symbol("SetLogging"));
  const auto encode_alloc = reinterpret_cast<OruVideoAllocFn>(symbol("VideoEncodeAlloc"));
  ASSERT_NE(set_logging, nullptr);
  ASSERT_NE(encode_alloc, nullptr);

  set_logging(&StoreMessage);
  const _OruVideoCodecOps enc = encode_alloc(QO_FOURCC_QOVC);
  ASSERT_NE(enc.handle, nullptr);
  _OruVideoCodecParam param{};
  param.fourcc = QO_FOURCC_QOVC;
  param.width = 16;  // too small: refused with a message
  param.height = 16;
  param.frameRateNum = 25;
  param.frameRateDen = 1;
  param.bitrateKbps = 1000;
  param.pixelFormat = QO_FOURCC_422P;
  EXPECT_EQ(enc.init(enc.handle, &param), OruVideoResult::InitFailed);
  EXPECT_EQ(enc.free(enc.handle), OruVideoResult::Ok);
  set_logging(nullptr);
#if defined(_WIN32)
  FreeLibrary(module);
#else
  dlclose(module);
#endif

  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0], "#QoCodec DN not support 16x16.\n>plugin/QoCodecPlugin/DNxCodec.cpp(53, 0)");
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
