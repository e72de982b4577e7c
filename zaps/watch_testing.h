// Test fixture data for the watch store tests: a BOLT 11 example invoice
// (2500 µBTC) and its payment hash.
#pragma once

#include <string>

namespace hg::testing {

inline const char* const kExampleInvoice =
    "lnbc2500u1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqc"
    "yq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpu9qrsgquk0rl77nj30yxdy8j9vdx85fkpmdla2087ne0xh8nhedh8w27kyke0lp53ut353s"
    "06fv3qfegext0eh0ymjpf39tuven09sam30g4vgpfna3rh";
inline const std::string kExampleInvoiceHash = "0001020304050607080900010203040506070809000102030405060708090102";

}  // namespace hg::testing
