// Bulk loader for the hot-path benchmark: writes USERS records u0000000..
// into a store through the key-value interface, the same stored form a
// registration through the API writes (kind lnd, an npub, domain as given).
//   hg_bulkload STORE_DIR USERS DOMAIN BACKEND_HOST [THREADS]
// Each thread writes batches of 1,000 records (one durable write each).
// Run it only while no server has the store open. STORE_DIR may be a
// postgres:// URL (the shared store's table, changes announced).
// HG_BULKLOAD_PICTURE=<bytes>: each record carries a picture (a data URI of
// that many bytes), which the first stage's metadata then holds.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"
#include "platform/kv/kv.h"
#include "platform/kv/pgurl.h"
#include "platform/kv/postgres.h"
#include "platform/nostr/nip19.h"
#include "store/db.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s STORE_DIR USERS DOMAIN BACKEND_HOST [THREADS]\n", argv[0]);
    return 2;
  }
  const long users = std::atol(argv[2]);
  const std::string domain = argv[3], host = argv[4];
  const int threads = argc > 5 ? std::atoi(argv[5]) : 32;
  const std::string where = argv[1];
  std::unique_ptr<hg::kv::Store> opened;
  if (hg::kv::isPostgresURL(where)) {
    auto pg = hg::kv::openPostgres(where, {.poolSize = static_cast<std::size_t>(threads), .announceChanges = true});
    if (!pg) {
      std::fprintf(stderr, "open: %s\n", pg.error().text.c_str());
      return 1;
    }
    opened = std::move(pg->store);
  } else {
    auto rocks = hg::kv::open(where);
    if (!rocks) {
      std::fprintf(stderr, "open: %s\n", rocks.error().text.c_str());
      return 1;
    }
    opened = std::move(*rocks);
  }
  auto* st = &opened;
  std::string picture;
  if (const char* n = std::getenv("HG_BULKLOAD_PICTURE")) {
    hg::codec::Bytes raw(static_cast<std::size_t>(std::atol(n)) * 3 / 4);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 131 + 7);
    picture = "data:image/png;base64," + hg::codec::base64Encode(raw);
  }
  std::atomic<long> next{0};
  std::atomic<bool> failed{false};
  constexpr long kBatch = 1000;
  auto work = [&] {
    char name[32];
    for (long first; (first = next.fetch_add(kBatch)) < users && !failed;) {
      hg::kv::Batch batch;
      for (long i = first; i < std::min(users, first + kBatch); ++i) {
        std::snprintf(name, sizeof name, "u%07ld", i);
        hg::crypto::Hash32 k = hg::crypto::sha256("hotpaths user " + std::to_string(i));
        hg::Params p;
        p.Name = name;
        p.Domain = domain;
        p.Kind = "lnd";
        p.Host = host;
        p.Key = "AAAA";
        p.Npub = hg::nostr::encodeNpub(hg::codec::hexEncode(k.data(), k.size())).value();
        if (!picture.empty()) {
          p.Image.DataURI = picture;
          p.Image.Ext = "png";
        }
        batch.set(hg::getID(p.Name, p.Domain, hg::runtime().s), hg::encodeParams(p));
      }
      if (auto r = (*st)->write(batch); !r) {
        std::fprintf(stderr, "write: %s\n", r.error().text.c_str());
        failed = true;
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  return failed ? 1 : 0;
}
