// digest_corpus.h: reads a digester corpus file (statements separated by NUL
// bytes, as bench/data's generators write them) for the digester's bench
// programs.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Empty statements are skipped; false when the file cannot be read.
inline bool ReadDigestCorpus(const char* path, std::vector<std::string>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (end > start) out->push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return true;
}
