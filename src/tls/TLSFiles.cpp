/*
 * Reads a file and returns its bytes unchanged once they pass the UTF-8 check; bad encoding throws
 * a filesystem_error that carries the path.
 */
#include "tls/TLSFiles.h"

#include <system_error>

#include "core/util/FileIO.h"
#include "core/util/UTF8.h"

namespace velkor {

std::string readUTF8File(const std::filesystem::path& path) {
  std::string content = readWholeFile(path);
  if (!isWellFormedUTF8(content)) {
    throw std::filesystem::filesystem_error("File is not UTF-8 text", path,
                                            std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return content;
}

}  // namespace velkor
