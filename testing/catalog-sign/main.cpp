// catalog-sign: turns a payload file into a catalog envelope (compact JWS, ES256) for tests and
// the local catalog test server, and makes deliberately defective envelopes on request.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_sign.h"

namespace {

// Command-line front end that signs a payload file into an envelope or prints the public half of a
// key as a JWK. main first parses all options into local variables and an EnvelopeRecipe, then
// checks that the needed paths are there, and only then loads the key. Problems found on the way
// are thrown and end in one handler that prints the message and returns 1, while missing paths
// print the usage text and return 2.
constexpr const char* kUsage =
    "usage: catalog-sign --key PEM --payload FILE [--out FILE]\n"
    "                    [--kid KID] [--typ TYP] [--alg ALG] [--header JSON]\n"
    "                    [--extra-header NAME=JSON]... [--pad] [--signature-bytes N]\n"
    "                    [--bad-signature] [--noncanonical-signature] [--segments N]\n"
    "       catalog-sign --key PEM --print-jwk [--kid KID]\n"
    "Defaults: --kid karvo-catalog-2026-09 --typ karvo-catalog+jws --alg ES256. --header gives\n"
    "the protected header text as is (then --kid/--typ/--alg/--extra-header are ignored).\n"
    "The envelope is written without a trailing line break.\n";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("catalog-sign: cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Accepts the text only if stoul consumed all of it: "12x" stops after 2 of 3 characters and is
// refused. Text without leading digits makes stoul itself throw, which main's handler also
// catches.
size_t count(const std::string& text) {
  size_t used = 0;
  const unsigned long value = std::stoul(text, &used);
  if (used != text.size()) throw std::runtime_error("catalog-sign: not a count: " + text);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyPath, payloadPath, outPath, header;
  std::string kid = "karvo-catalog-2026-09", typ = "karvo-catalog+jws", alg = "ES256";
  std::vector<std::pair<std::string, std::string>> extras;
  catalogsign::EnvelopeRecipe recipe;
  bool printJwk = false;

  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      // Takes the next argument as the option's value and moves i past it, so the loop does not
      // read it as an option. The token is taken even if it starts with "--". The returned
      // reference stays valid because args is not changed after it is built.
      auto value = [&]() -> const std::string& {
        if (i + 1 >= args.size())
          throw std::runtime_error("catalog-sign: " + arg + " needs a value");
        return args[++i];
      };
      if (arg == "--key")
        keyPath = value();
      else if (arg == "--payload")
        payloadPath = value();
      else if (arg == "--out")
        outPath = value();
      else if (arg == "--kid")
        kid = value();
      else if (arg == "--typ")
        typ = value();
      else if (arg == "--alg")
        alg = value();
      else if (arg == "--header")
        header = value();
      else if (arg == "--extra-header") {
        const std::string& member = value();
        // Splits at the first '=' only, so the JSON text may contain more of them: note="a=b"
        // gives the name note and the value "a=b" with its quotes.
        const size_t eq = member.find('=');
        if (eq == std::string::npos)
          throw std::runtime_error("catalog-sign: --extra-header NAME=JSON");
        extras.emplace_back(member.substr(0, eq), member.substr(eq + 1));
      } else if (arg == "--pad")
        recipe.padSegments = true;
      else if (arg == "--signature-bytes")
        recipe.signatureBytes = count(value());
      else if (arg == "--bad-signature")
        recipe.corruptSignature = true;
      else if (arg == "--noncanonical-signature")
        recipe.noncanonicalSignature = true;
      else if (arg == "--segments")
        recipe.segments = count(value());
      else if (arg == "--print-jwk")
        printJwk = true;
      else if (arg == "--help" || arg == "-h") {
        // Help ends the run at once, so options after it are not looked at and no key is needed.
        std::fputs(kUsage, stdout);
        return 0;
      } else {
        throw std::runtime_error("catalog-sign: unknown option " + arg);
      }
    }
    // Printing a JWK needs only the key; an envelope needs the payload as well. An empty value
    // counts as a missing one.
    if (keyPath.empty() || (!printJwk && payloadPath.empty())) {
      std::fputs(kUsage, stderr);
      return 2;
    }

    const auto key = catalogsign::SigningKey::fromPemFile(keyPath);
    if (printJwk) {
      std::printf("{\"kty\":\"EC\",\"crv\":\"P-256\",\"kid\":\"%s\",\"x\":\"%s\",\"y\":\"%s\"}\n",
                  kid.c_str(), key.x().c_str(), key.y().c_str());
      return 0;
    }
    // An empty --header is the same as none, so the header is then built from alg, typ, kid and
    // the extras.
    recipe.header = header.empty() ? catalogsign::headerJson(alg, typ, kid, extras) : header;
    recipe.payload = readFile(payloadPath);
    const std::string envelope = catalogsign::makeEnvelope(key, recipe);
    if (outPath.empty()) {
      std::cout << envelope;
    } else {
      std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
      out << envelope;
      // The stream buffers its output and does not throw by itself. The flush forces the write,
      // and its test also catches a file that could not be opened.
      if (!out.flush()) throw std::runtime_error("catalog-sign: cannot write " + outPath);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
