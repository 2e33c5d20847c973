/*
 * Folds header names byte by byte so that lookups ignore case, and builds short text answers whose
 * bodies borrow the caller's text.
 */
#include "common/http_types.h"

namespace help {

unsigned char foldLatin1(unsigned char byte) {
  // A-Z, and the Latin-1 capitals À-Þ except the multiplication sign.
  if ((byte >= 'A' && byte <= 'Z') || (byte >= 0xC0 && byte <= 0xDE && byte != 0xD7)) {
    // Capitals lie 0x20 below their small letters: 0x41 becomes 0x61, 0xC0 becomes 0xE0.
    return static_cast<unsigned char>(byte + 0x20);
  }
  return byte;
}

std::string foldLatin1(std::string_view bytes) {
  std::string folded(bytes);
  for (char& c : folded) c = static_cast<char>(foldLatin1(static_cast<unsigned char>(c)));
  return folded;
}

// bytes_ is declared first, so it is filled before folded_ is made from it.
HeaderName::HeaderName(std::string name) : bytes_(std::move(name)), folded_(foldLatin1(bytes_)) {}

const std::string* firstHeader(const Headers& headers, const HeaderName& name) {
  for (const Header& header : headers) {
    if (header.name == name) return &header.value;
  }
  return nullptr;
}

ResponseBuilder plainAnswer(int code, std::string_view reason, std::string_view text) {
  static const HeaderName kContentType("Content-Type");
  return ResponseBuilder{Status{code, std::string(reason)},
                         {{kContentType, "text/plain"}},
                         ByteBuilder(Chunk::borrowed(text))};
}

ResponseBuilder forbiddenAnswer() {
  // The literals have static storage, so the borrowed body stays valid.
  return plainAnswer(403, "Forbidden", "Forbidden");
}

}  // namespace help
