// The file of a file answer, opened for reading its bytes as the answer's body.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace help {

struct AnswerFile {
  std::ifstream stream;  // at the file's start
  std::uint64_t size = 0;
};

// Opens the file at `path` for reading raw bytes. Only a regular file can give an answer's
// body: a folder, which opens on some systems and then fails its first read (with an absurd
// size), raises, as does a file that does not exist or cannot be opened.
AnswerFile openAnswerFile(const std::string& path);

}  // namespace help
