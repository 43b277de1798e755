// libnftables, loaded on first use; see nft.h.
#include "nft.h"

#include <dlfcn.h>
#include <nftables/libnftables.h>

#include <mutex>

namespace ostrel {

namespace {

// The soname of Debian 12's libnftables1 (nftables 1.0.x).
constexpr const char* kLibrary = "libnftables.so.1";
// Error lines past this are left out of the message.
constexpr size_t kMaxErrorBytes = 600;

struct Library {
  decltype(&nft_ctx_new) ctxNew = nullptr;
  decltype(&nft_ctx_free) ctxFree = nullptr;
  decltype(&nft_ctx_buffer_output) bufferOutput = nullptr;
  decltype(&nft_ctx_buffer_error) bufferError = nullptr;
  decltype(&nft_ctx_get_error_buffer) errorBuffer = nullptr;
  decltype(&nft_run_cmd_from_buffer) run = nullptr;
};

template <typename F>
bool bind(void* handle, const char* name, F& into) {
  into = reinterpret_cast<F>(::dlsym(handle, name));
  return into != nullptr;
}

// The loaded library, or an error; loaded once for the life of the process.
Result<const Library*> library() {
  static std::once_flag once;
  static Library lib;
  static std::string failure;
  std::call_once(once, [] {
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      failure = std::string("load ") + kLibrary + ": " + (why ? why : "unknown error");
      return;
    }
    if (!bind(handle, "nft_ctx_new", lib.ctxNew) || !bind(handle, "nft_ctx_free", lib.ctxFree) ||
        !bind(handle, "nft_ctx_buffer_output", lib.bufferOutput) ||
        !bind(handle, "nft_ctx_buffer_error", lib.bufferError) ||
        !bind(handle, "nft_ctx_get_error_buffer", lib.errorBuffer) ||
        !bind(handle, "nft_run_cmd_from_buffer", lib.run)) {
      failure = std::string(kLibrary) + " lacks a function the daemon needs";
    }
  });
  if (!failure.empty()) return Error(failure);
  return &lib;
}

// The library's error text on one line: its lines joined by "; ", cut at kMaxErrorBytes.
std::string oneLine(const char* text) {
  std::string out;
  for (const char* p = text; p != nullptr && *p != '\0' && out.size() < kMaxErrorBytes; ++p) {
    if (*p == '\n') {
      if (p[1] != '\0') out += "; ";
    } else {
      out.push_back(*p);
    }
  }
  return out.empty() ? std::string("nftables refused the rules") : out;
}

}  // namespace

MaybeError runNftScript(const std::string& script) {
  Result<const Library*> loaded = library();
  if (!loaded) return loaded.error();
  const Library& lib = *loaded.value();
  // One context at a time: the library keeps a cache per context, and the daemon changes its
  // tables rarely enough that sharing nothing is simplest.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  nft_ctx* ctx = lib.ctxNew(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return Error("nftables: cannot make a context");
  // Both streams into buffers: nothing of the library reaches the daemon's standard output.
  (void)lib.bufferOutput(ctx);
  (void)lib.bufferError(ctx);
  const int rc = lib.run(ctx, script.c_str());
  MaybeError result;
  if (rc != 0) result = Error(oneLine(lib.errorBuffer(ctx)));
  lib.ctxFree(ctx);
  return result;
}

}  // namespace ostrel
