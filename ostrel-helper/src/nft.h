// Running an nftables script through libnftables. The library is loaded on first use (dlopen), so
// that a daemon that never blocks anything never maps it; it stays loaded after that. Scripts are
// made by the daemon's own code (traffic_block.cpp), never taken from a client.
#pragma once

#include <string>

#include "error.h"

namespace ostrel {

// Runs `script` as one transaction: either every command in it takes effect or none does.
// Fails with the library's own error lines (the first few), or with why it could not be loaded.
// Safe to call from any thread; calls are serialised.
MaybeError runNftScript(const std::string& script);

}  // namespace ostrel
