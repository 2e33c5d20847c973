#include "server/answer_file.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace help {

std::ifstream openAnswerFile(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) throw std::runtime_error("cannot open " + path);
  if (!std::filesystem::is_regular_file(status)) {
    throw std::runtime_error("cannot answer with " + path + ": not a regular file");
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path);
  return file;
}

}  // namespace help
