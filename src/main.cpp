#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/pool.hpp"

// Until the command line lands: create a pool in a temporary directory and
// print its header fields.
int main() {
  namespace fs = std::filesystem;
  std::string templ = (fs::temp_directory_path() / "tarnwick-XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    fmt::print(stderr, "error: cannot make a temporary directory\n");
    return 1;
  }
  const fs::path dir = templ;
  auto path = tarnwick::pool_name_to_path("demo", dir);
  auto pool = tarnwick::create_pool_file(*path, tarnwick::CreateOptions{1 << 20, std::nullopt});
  if (!pool) {
    fmt::print(stderr, "error: {}\n", pool.error().display());
    fs::remove_all(dir);
    return 1;
  }
  auto h = tarnwick::snapshot_header(*pool);
  if (!h) {
    fmt::print(stderr, "error: {}\n", h.error().display());
    fs::remove_all(dir);
    return 1;
  }
  fmt::print("tarnwick {}\npool: {}\n", TARNWICK_VERSION, pool->path().string());
  fmt::print("file_size: {}\nindex_offset: {}\nindex_capacity: {}\nring_offset: {}\nring_size: {}\n", h->file_size,
             h->index_offset, h->index_capacity, h->ring_offset, h->ring_size);
  fmt::print("reserved: {}\nhead: {}\ntail: {}\ntail_next: {}\noldest_seq: {}\nnewest_seq: {}\n", h->reserved, h->head,
             h->tail, h->tail_next, h->oldest_seq, h->newest_seq);
  fs::remove_all(dir);
  return 0;
}
