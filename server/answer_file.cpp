#include "server/answer_file.h"

#include <stdexcept>

namespace help {

// Plain stream calls only: the file-system library would add a tenth to the Windows viewer.
AnswerFile openAnswerFile(const std::string& path) {
  AnswerFile file{std::ifstream(path, std::ios::binary), 0};
  std::ifstream& stream = file.stream;
  if (!stream) throw std::runtime_error("cannot open " + path);
  stream.peek();
  if (stream.bad()) throw std::runtime_error("cannot answer with " + path + ": not a regular file");
  stream.clear();  // an empty file's end
  stream.seekg(0, std::ios::end);
  const std::streamoff end = stream.tellg();
  stream.seekg(0);
  if (end < 0 || !stream) throw std::runtime_error("cannot read " + path);
  file.size = static_cast<std::uint64_t>(end);
  return file;
}

}  // namespace help
