// The file of a file answer, opened for reading its bytes as the answer's body.
#pragma once

#include <fstream>
#include <string>

namespace help {

// Opens the file at `path` for reading raw bytes. Only a regular file can give an answer's
// body: anything else (a folder opens, then reads as empty with an absurd size) raises, as
// does a file that does not exist or cannot be opened.
std::ifstream openAnswerFile(const std::string& path);

}  // namespace help
