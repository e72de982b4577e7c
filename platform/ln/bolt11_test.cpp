/*
 * Checks decodeBolt11 from several sides: two tables of fixed invoices, hand-built malformed ones,
 * very large and random inputs, and invoices signed by a separate Node program. The tables are
 * paired by index: row i of want describes kValid[i] and row i of tracked describes kInvalid[i],
 * so an invoice and its row have to move together. The hand-built cases go through dataOf, which
 * takes the 5-bit words out of a known invoice, and build, which wraps changed words or another
 * prefix in a fresh checksum so that decoding gets past bech32. Nothing here signs, so such an
 * invoice keeps its old signature words. A call without a second argument decodes under
 * Bolt11Use::Track; the rules that only concern a payer are reached by passing Pay.
 */
#include "platform/ln/bolt11.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>

#include "platform/codec/codec.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"

namespace hg::ln {
namespace {

// The example invoices of the BOLT 11 document, valid ones in order.
const char* kValid[] = {
    "lnbc1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpl2pkx2ctnv5sxxmmwwd5kgetjypeh2ursdae8g6twvus8g6rfwvs8qun0dfjkxaq9qrsgq357wnc5r2ueh7ck6q93dj32dlqnls087fxdwk8qakdyafkq3yap9us6v52vjjsrvywa6rt52cm9r9zqt8r2t7mlcwspyetp5h2tztugp9lfyql",
    "lnbc2500u1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpu9qrsgquk0rl77nj30yxdy8j9vdx85fkpmdla2087ne0xh8nhedh8w27kyke0lp53ut353s06fv3qfegext0eh0ymjpf39tuven09sam30g4vgpfna3rh",
    "lnbc2500u1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpquwpc4curk03c9wlrswe78q4eyqc7d8d0xqzpu9qrsgqhtjpauu9ur7fw2thcl4y9vfvh4m9wlfyz2gem29g5ghe2aak2pm3ps8fdhtceqsaagty2vph7utlgj48u0ged6a337aewvraedendscp573dxr",
    "lnbc20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqhp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqs9qrsgq7ea976txfraylvgzuxs8kgcw23ezlrszfnh8r6qtfpr6cxga50aj6txm9rxrydzd06dfeawfk6swupvz4erwnyutnjq7x39ymw6j38gp7ynn44",
    "lntb20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygshp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqfpp3x9et2e20v6pu37c5d9vax37wxq72un989qrsgqdj545axuxtnfemtpwkc45hx9d2ft7x04mt8q7y6t0k2dge9e7h8kpy9p34ytyslj3yu569aalz2xdk8xkd7ltxqld94u8h2esmsmacgpghe9k8",
    "lnbc20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqhp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqsfpp3qjmp7lwpagxun9pygexvgpjdc4jdj85fr9yq20q82gphp2nflc7jtzrcazrra7wwgzxqc8u7754cdlpfrmccae92qgzqvzq2ps8pqqqqqqpqqqqq9qqqvpeuqafqxu92d8lr6fvg0r5gv0heeeqgcrqlnm6jhphu9y00rrhy4grqszsvpcgpy9qqqqqqgqqqqq7qqzq9qrsgqdfjcdk6w3ak5pca9hwfwfh63zrrz06wwfya0ydlzpgzxkn5xagsqz7x9j4jwe7yj7vaf2k9lqsdk45kts2fd0fkr28am0u4w95tt2nsq76cqw0",
    "lnbc20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygshp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqfppj3a24vwu6r8ejrss3axul8rxldph2q7z99qrsgqz6qsgww34xlatfj6e3sngrwfy3ytkt29d2qttr8qz2mnedfqysuqypgqex4haa2h8fx3wnypranf3pdwyluftwe680jjcfp438u82xqphf75ym",
    "lnbc20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygshp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqfppqw508d6qejxtdg4y5r3zarvary0c5xw7k9qrsgqt29a0wturnys2hhxpner2e3plp6jyj8qx7548zr2z7ptgjjc7hljm98xhjym0dg52sdrvqamxdezkmqg4gdrvwwnf0kv2jdfnl4xatsqmrnsse",
    "lnbc20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygshp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqfp4qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q9qrsgq9vlvyj8cqvq6ggvpwd53jncp9nwc47xlrsnenq2zp70fq83qlgesn4u3uyf4tesfkkwwfg3qs54qe426hp3tz7z6sweqdjg05axsrjqp9yrrwc",
    "lnbc20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqhp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqsfp4pptdvg0d2nj99568qn6ssdy4cygnwuxgw2ukmnwgwz7jpqjz2kszs9qrsgqy606dznq28exnydt2r4c29y56xjtn3sk4mhgjtl4pg2y4ar3249rq4ajlmj9jy8zvlzw7cr8mggqzm842xfr0v72rswzq9xvr4hknfsqwmn6xd",
    "lnbc9678785340p1pwmna7lpp5gc3xfm08u9qy06djf8dfflhugl6p7lgza6dsjxq454gxhj9t7a0sd8dgfkx7cmtwd68yetpd5s9xar0wfjn5gpc8qhrsdfq24f5ggrxdaezqsnvda3kkum5wfjkzmfqf3jkgem9wgsyuctwdus9xgrcyqcjcgpzgfskx6eqf9hzqnteypzxz7fzypfhg6trddjhygrcyqezcgpzfysywmm5ypxxjemgw3hxjmn8yptk7untd9hxwg3q2d6xjcmtv4ezq7pqxgsxzmnyyqcjqmt0wfjjq6t5v4khxsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygsxqyjw5qcqp2rzjq0gxwkzc8w6323m55m4jyxcjwmy7stt9hwkwe2qxmy8zpsgg7jcuwz87fcqqeuqqqyqqqqlgqqqqn3qq9q9qrsgqrvgkpnmps664wgkp43l22qsgdw4ve24aca4nymnxddlnp8vh9v2sdxlu5ywdxefsfvm0fq3sesf08uf6q9a2ke0hc9j6z6wlxg5z5kqpu2v9wz",
    "lnbc25m1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5vdhkven9v5sxyetpdeessp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9q5sqqqqqqqqqqqqqqqqsgq2a25dxl5hrntdtn6zvydt7d66hyzsyhqs4wdynavys42xgl6sgx9c4g7me86a27t07mdtfry458rtjr0v92cnmswpsjscgt2vcse3sgpz3uapa",
    "LNBC25M1PVJLUEZPP5QQQSYQCYQ5RQWZQFQQQSYQCYQ5RQWZQFQQQSYQCYQ5RQWZQFQYPQDQ5VDHKVEN9V5SXYETPDEESSP5ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYGS9Q5SQQQQQQQQQQQQQQQQSGQ2A25DXL5HRNTDTN6ZVYDT7D66HYZSYHQS4WDYNAVYS42XGL6SGX9C4G7ME86A27T07MDTFRY458RTJR0V92CNMSWPSJSCGT2VCSE3SGPZ3UAPA",
    "lnbc25m1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5vdhkven9v5sxyetpdeessp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9q5sqqqqqqqqqqqqqqqqsgq2qrqqqfppnqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqppnqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqpp4qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqhpnqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqhp4qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqspnqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqsp4qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqnp5qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqnpkqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqz599y53s3ujmcfjp5xrdap68qxymkqphwsexhmhr8wdz5usdzkzrse33chw6dlp3jhuhge9ley7j2ayx36kawe7kmgg8sv5ugdyusdcqzn8z9x",
    "lnbc10m1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdp9wpshjmt9de6zqmt9w3skgct5vysxjmnnd9jx2mq8q8a04uqsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9q2gqqqqqqsgq7hf8he7ecf7n4ffphs6awl9t6676rrclv9ckg3d3ncn7fct63p6s365duk5wrk202cfy3aj5xnnp5gs3vrdvruverwwq7yzhkf5a3xqpd05wjc",
    "lnbc1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpl2pkx2ctnv5sxxmmwwd5kgetjypeh2ursdae8g6twvus8g6rfwvs8qun0dfjkxaq9qrsgq357wnc5r2ueh7ck6q93dj32dlqnls087fxdwk8qakdyafkq3yap2r09nt4ndd0unm3z9u5t48y6ucv4r5sg7lk98c77ctvjczkspk5qprc90gx",
};

// Its invalid examples, in order.
const char* kInvalid[] = {
    "lnbc25m1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5vdhkven9v5sxyetpdeessp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9q4psqqqqqqqqqqqqqqqqsgqtqyx5vggfcsll4wu246hz02kp85x4katwsk9639we5n5yngc3yhqkm35jnjw4len8vrnqnf5ejh0mzj9n3vz2px97evektfm2l6wqccp3y7372",
    "lnbc2500u1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpquwpc4curk03c9wlrswe78q4eyqc7d8d0xqzpuyk0sg5g70me25alkluzd2x62aysf2pyy8edtjeevuv4p2d5p76r4zkmneet7uvyakky2zr4cusd45tftc9c5fh0nnqpnl2jfll544esqchsrnt",
    "pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpquwpc4curk03c9wlrswe78q4eyqc7d8d0xqzpuyk0sg5g70me25alkluzd2x62aysf2pyy8edtjeevuv4p2d5p76r4zkmneet7uvyakky2zr4cusd45tftc9c5fh0nnqpnl2jfll544esqchsrny",
    "LNBC2500u1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpquwpc4curk03c9wlrswe78q4eyqc7d8d0xqzpuyk0sg5g70me25alkluzd2x62aysf2pyy8edtjeevuv4p2d5p76r4zkmneet7uvyakky2zr4cusd45tftc9c5fh0nnqpnl2jfll544esqchsrny",
    "lnbc2500u1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpusp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9qrsgqwgt7mcn5yqw3yx0w94pswkpq6j9uh6xfqqqtsk4tnarugeektd4hg5975x9am52rz4qskukxdmjemg92vvqz8nvmsye63r5ykel43pgz7zq0g2",
    "lnbc1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpl2pkx2ctnv5sxxmmwwd5kgetjypeh2ursdae8g6na6hlh",
    "lnbc2500x1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpusp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9qrsgqrrzc4cvfue4zp3hggxp47ag7xnrlr8vgcmkjxk3j5jqethnumgkpqp23z9jclu3v0a7e0aruz366e9wqdykw6dxhdzcjjhldxq0w6wgqcnu43j",
    "lnbc2500000001p1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpusp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9qrsgq0lzc236j96a95uv0m3umg28gclm5lqxtqqwk32uuk4k6673k6n5kfvx3d2h8s295fad45fdhmusm8sjudfhlf6dcsxmfvkeywmjdkxcp99202x",
    "lnbc20m1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqhp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqs9qrsgq7ea976txfraylvgzuxs8kgcw23ezlrszfnh8r6qtfpr6cxga50aj6txm9rxrydzd06dfeawfk6swupvz4erwnyutnjq7x39ymw6j38gp49qdkj",
    "lnbc25m1p70xwfzpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpl2pkx2ctnv5sxxmmwwd5kgetjypeh2ursdae8g6twvus8g6rfwvs8qun0dfjkxaqnp4q0n326hr8v9zprg8gsvezcch06gfaqqhde2aj730yg0durunfhv66sp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9qrsgqsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygsp5cfzp9ugllvk03rltd6hvndxj26ux6gcxc5azyxk060rj9tzghct5zvjlps76gx8wpq5yuu79688k8gnm2c0al6v608s96l0xzrrlqqwnzxmu",
};

// The key that recovery must give wherever a test compares with it, as hex of the 33-byte
// compressed form.
const std::string kPayee = "03e7156ae33b0a208d0744199163177e909e80176e55d97a2f221ede0f934dd9ad";
// Bytes 00 to 09 three times, then 01 02: 32 bytes in all. The regular pattern makes a shift by a
// bit or a byte in wordsToBytes easy to see in a failure message.
const std::string kHash0102 = "0001020304050607080900010203040506070809000102030405060708090102";
// Expected where an invoice carries tag h. The decoder wants exactly one of d and h, so the rows
// of want that use this have an empty description.
const std::string kCakeHash = "3925b6f67e2c340036ed12093dd44e0368df1b6ea26c53dbe4811f58fd5db8c1";

// What one valid example must decode to. Route hints and fallbacks are only counted here;
// ExampleDetails looks at their contents.
struct Expect {
  const char* currency;
  // Empty when the prefix names no amount, which is not the same as an amount of 0.
  std::optional<int64_t> msat;
  int64_t timestamp;
  int64_t expiry;
  std::string paymentHash;
  std::string description;
  std::string descriptionHash;
  int64_t minFinalCltv;
  std::size_t routes;
  std::size_t fallbacks;
};

TEST(Bolt11, DocumentExamplesDecode) {
  const std::string please = "Please consider supporting this project";
  // Amounts follow from the prefix: 2500u is 2500 * 100000 = 250000000 msat, 20m is 20 * 100000000
  // = 2000000000, and 9678785340p is divided by 10 to give 967878534. An expiry of 3600 or a final
  // CLTV of 18 is the default of Invoice when the field is absent. The expiry of 60 comes from a
  // two-word x field with the words 1 and 28: 1 * 32 + 28.
  const Expect want[] = {
      {"bc", std::nullopt, 1496314658, 3600, kHash0102, please, "", 18, 0, 0},
      {"bc", 250000000, 1496314658, 60, kHash0102, "1 cup coffee", "", 18, 0, 0},
      {"bc", 250000000, 1496314658, 60, kHash0102, "ナンセンス 1杯", "", 18, 0, 0},
      {"bc", 2000000000, 1496314658, 3600, kHash0102, "", kCakeHash, 18, 0, 0},
      {"tb", 2000000000, 1496314658, 3600, kHash0102, "", kCakeHash, 18, 0, 1},
      {"bc", 2000000000, 1496314658, 3600, kHash0102, "", kCakeHash, 18, 1, 1},
      {"bc", 2000000000, 1496314658, 3600, kHash0102, "", kCakeHash, 18, 0, 1},
      {"bc", 2000000000, 1496314658, 3600, kHash0102, "", kCakeHash, 18, 0, 1},
      {"bc", 2000000000, 1496314658, 3600, kHash0102, "", kCakeHash, 18, 0, 1},
      {"bc", 2000000000, 1496314658, 3600, kHash0102, "", kCakeHash, 18, 0, 1},
      {"bc", 967878534, 1572468703, 604800, "462264ede7e14047e9b249da94fefc47f41f7d02ee9b091815a5506bc8abf75f",
       "Blockstream Store: 88.85 USD for Blockstream Ledger Nano S x 1, \"Back In My Day\" Sticker x 2, \"I Got "
       "Lightning Working\" Sticker x 2 and 1 more items",
       "", 10, 1, 0},
      {"bc", 2500000000, 1496314658, 3600, kHash0102, "coffee beans", "", 18, 0, 0},
      {"bc", 2500000000, 1496314658, 3600, kHash0102, "coffee beans", "", 18, 0, 0},
      {"bc", 2500000000, 1496314658, 3600, kHash0102, "coffee beans", "", 18, 0, 0},
      {"bc", 1000000000, 1496314658, 3600, kHash0102, "payment metadata inside", "", 18, 0, 0},
      {"bc", std::nullopt, 1496314658, 3600, kHash0102, please, "", 18, 0, 0},
  };
  // Without equal lengths want[i] could read past its end. This compares counts only; the order of
  // the rows still has to be kept by hand.
  static_assert(std::size(want) == std::size(kValid));
  for (std::size_t i = 0; i < std::size(kValid); ++i) {
    SCOPED_TRACE(i);
    auto inv = decodeBolt11(kValid[i]);
    // Stops the whole test at the first example that fails to decode, because the lines below
    // dereference inv. The trace above tells which index it was.
    ASSERT_TRUE(inv) << inv.error().text;
    const Expect& e = want[i];
    EXPECT_EQ(inv->currency, e.currency);
    // Both sides are optionals, so an expected nullopt matches only a missing amount; a decoded 0
    // would fail.
    EXPECT_EQ(inv->msatoshi, e.msat);
    EXPECT_EQ(inv->timestamp, e.timestamp);
    EXPECT_EQ(inv->expiry, e.expiry);
    EXPECT_EQ(inv->paymentHash, e.paymentHash);
    EXPECT_EQ(inv->description, e.description);
    EXPECT_EQ(inv->descriptionHash, e.descriptionHash);
    EXPECT_EQ(inv->minFinalCltvExpiry, e.minFinalCltv);
    EXPECT_EQ(inv->routeHints.size(), e.routes);
    EXPECT_EQ(inv->fallbacks.size(), e.fallbacks);
    // Every valid example carries the same secret, 32 bytes of 0x11, hence 64 times the digit 1.
    // Its field has 52 words, or 260 bits; the 4 bits left after 32 bytes are dropped.
    EXPECT_EQ(inv->paymentSecret, std::string(64, '1'));
    // The payee is compared for every example but index 10, which has no expected key in this
    // table.
    if (i != 10) {
      EXPECT_EQ(inv->payee, kPayee);
    }
  }
}

// Pins the contents that the table above leaves out: signature, recovery id, the hops of a route
// and a raw fallback.
TEST(Bolt11, ExampleDetails) {
  auto first = decodeBolt11(kValid[0]);
  ASSERT_TRUE(first);
  // The 104 signature words make 65 bytes. The first 64 are the signature, 128 hex digits here,
  // and the last one is the recovery id checked below, so it must not show up in this string. The
  // text is the signature as written in the invoice.
  EXPECT_EQ(first->signature,
            "8d3ce9e28357337f62da0162d9454df827f83cfe499aeb1c1db349d4d81127425e434ca29929406c23bba1ae8ac6ca32880b38d4bf"
            "6ff874024cac34ba9625f1");
  EXPECT_EQ(first->recoveryId, 1);

  auto routed = decodeBolt11(kValid[5]);
  ASSERT_TRUE(routed);
  // The sizes are asserted, not just expected, before the elements are indexed. This route field
  // has 164 words, or 102 bytes after padding is dropped, which is two hops of 51 bytes.
  ASSERT_EQ(routed->routeHints.size(), 1u);
  const auto& hops = routed->routeHints[0];
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[0].pubkey, "029e03a901b85534ff1e92c43c74431f7ce72046060fcf7a95c37e148f78c77255");
  // The id is eight big-endian bytes, 01 to 08, cut into 3, 3 and 2: 0x010203 is 66051, 0x040506
  // is 263430 and 0x0708 is 1800.
  EXPECT_EQ(hops[0].shortChannelId, "66051x263430x1800");
  EXPECT_EQ(hops[0].feeBaseMsat, 1u);
  EXPECT_EQ(hops[0].feeProportionalMillionths, 20u);
  EXPECT_EQ(hops[0].cltvExpiryDelta, 3);
  // Differs from the first hop's key only in its leading byte, 03 instead of 02, so a second hop
  // read from the wrong offset shows up at once.
  EXPECT_EQ(hops[1].pubkey, "039e03a901b85534ff1e92c43c74431f7ce72046060fcf7a95c37e148f78c77255");
  EXPECT_EQ(hops[1].shortChannelId, "197637x395016x2314");
  EXPECT_EQ(hops[1].feeBaseMsat, 2u);
  EXPECT_EQ(hops[1].feeProportionalMillionths, 30u);
  EXPECT_EQ(hops[1].cltvExpiryDelta, 4);
  // The fallback is the version word as one hex byte followed by the program: 11 is version 17,
  // then 20 bytes from the remaining 32 words (160 bits).
  EXPECT_EQ(routed->fallbacks[0], "11" "04b61f7dc1ea0dc99424464cc4064dc564d91e89");

  auto pico = decodeBolt11(kValid[10]);
  ASSERT_TRUE(pico);
  ASSERT_EQ(pico->routeHints.size(), 1u);
  // A route of a single hop, with values that differ from the small ones above: the fees and the
  // delta here need more than a few low bits.
  EXPECT_EQ(pico->routeHints[0][0].shortChannelId, "589390x3312x1");
  EXPECT_EQ(pico->routeHints[0][0].feeBaseMsat, 1000u);
  EXPECT_EQ(pico->routeHints[0][0].feeProportionalMillionths, 2500u);
  EXPECT_EQ(pico->routeHints[0][0].cltvExpiryDelta, 40);

  // High-S signature without an n field: recovery accepts it.
  auto highS = decodeBolt11(kValid[15]);
  ASSERT_TRUE(highS);
  // The decoder replaces s by n - s before it recovers, so this must give the same key as the
  // low-S examples.
  EXPECT_EQ(highS->payee, kPayee);
}

TEST(Bolt11, DocumentInvalidExamplesFail) {
  // Paying refuses every one. Following an invoice refuses all but the two
  // whose fault only concerns a payer (an unknown required feature, no
  // payment secret), and reads their hash, description hash and amount.
  // The example without s keeps the signature of the data that had one, so
  // the key recovered from it is not the document's payee.
  struct Tracked {
    // Whether Track reads the invoice. The fields below are compared only when this is true, so
    // refused rows leave them empty.
    bool read;
    std::optional<int64_t> msat;
    std::string descriptionHash;
    // An empty string means that the payee is not compared.
    std::string payee;
  } tracked[] = {
      {true, 2500000000, "", kPayee},  // unknown even feature 100
      {false, std::nullopt, "", ""}, {false, std::nullopt, "", ""}, {false, std::nullopt, "", ""},
      {false, std::nullopt, "", ""}, {false, std::nullopt, "", ""}, {false, std::nullopt, "", ""},
      {false, std::nullopt, "", ""},
      {true, 2000000000, kCakeHash, ""},  // no s field
      {false, std::nullopt, "", ""},      // high-S with n
  };
  static_assert(std::size(tracked) == std::size(kInvalid));
  for (std::size_t i = 0; i < std::size(kInvalid); ++i) {
    SCOPED_TRACE(kInvalid[i]);
    auto paying = decodeBolt11(kInvalid[i], Bolt11Use::Pay);
    // Asserted because the next line asks for the error, which exists only when decoding failed.
    ASSERT_FALSE(paying);
    EXPECT_FALSE(paying.error().text.empty());
    auto inv = decodeBolt11(kInvalid[i]);
    // The message picks the error text only when there is one. Past this line inv holds a value
    // exactly when the row says so.
    ASSERT_EQ(bool(inv), tracked[i].read) << (inv ? "" : inv.error().text);
    if (inv) {
      EXPECT_EQ(inv->paymentHash, kHash0102);
      EXPECT_EQ(inv->msatoshi, tracked[i].msat);
      EXPECT_EQ(inv->descriptionHash, tracked[i].descriptionHash);
      if (!tracked[i].payee.empty()) {
        EXPECT_EQ(inv->payee, tracked[i].payee);
      }
    } else {
      // An invoice refused under both uses must give the same text under both. This ties down the
      // order of checks in the decoder: a payer-only rule that fired before the shared fault would
      // change the message for Pay and break this.
      EXPECT_EQ(inv.error().text, paying.error().text);
    }
  }
  // The features field has 21 words and bits count from its end, so the first word starts at bit
  // 20 * 5 = 100. That word is 1, which sets bit 100: even, and not among the known ones.
  EXPECT_EQ(decodeBolt11(kInvalid[0], Bolt11Use::Pay).error().text,
            "invalid invoice: invoice requires unknown feature bit 100");
  // Track reads this same invoice, as its row in tracked says; only Pay asks for the secret.
  EXPECT_EQ(decodeBolt11(kInvalid[8], Bolt11Use::Pay).error().text, "invalid invoice: no payment secret");
}

// Builds an invoice text with a valid checksum around chosen words; the
// signature words are zero unless given.
std::string build(const std::string& hrp, std::vector<uint8_t> words) {
  // The bech32 checksum covers the prefix as well as the words, so a changed hrp needs a new one
  // too. Without it every altered case would end at the checksum error and never reach the rule
  // under test.
  return codec::bech32Encode(hrp, words);
}
// Gives the words between the separator and the checksum, that is timestamp, tagged fields and
// signature. A text that does not decode gives an empty vector, so a caller that indexes the
// result has to rule that out first.
std::vector<uint8_t> dataOf(const char* invoice) {
  auto b = codec::bech32Decode(invoice);
  return b ? b->data : std::vector<uint8_t>{};
}

// Each case pins the exact error text, so rewording a message in the decoder or changing the order
// of its checks needs a change here.
TEST(Bolt11, MalformedInputsFailWithClearErrors) {
  std::vector<uint8_t> good = dataOf(kValid[1]);
  // Guards the code below, where back() and the iterator ranges need a non-empty vector.
  ASSERT_FALSE(good.empty());
  std::vector<uint8_t> badRecid = good;
  // The last word is the low five bits of the 65th byte, so the id is at least 7 whatever the word
  // before it holds, and the highest accepted is 3.
  badRecid.back() = 7;  // recovery id 7 (lowest bits of the last byte)
  // Keeps only the seven timestamp words, so the first tagged field starts right after them.
  std::vector<uint8_t> truncatedField(good.begin(), good.begin() + 7);
  truncatedField.reserve(200);
  truncatedField.push_back(1);   // tag p
  truncatedField.push_back(31);  // length 1023 words: runs past the end
  truncatedField.push_back(31);
  // As many words as a signature takes, so the decoder places the signature right after the three
  // header words, at index 10. Their values do not matter: the field 10 + 1023 is refused before
  // the signature is read.
  const std::vector<uint8_t> zeroSig(104, 0);
  truncatedField.insert(truncatedField.end(), zeroSig.begin(), zeroSig.end());
  // 100 words is less than the 7 + 104 = 111 that timestamp and signature need.
  std::vector<uint8_t> tooShort(good.begin(), good.begin() + 100);

  constexpr auto kPay = Bolt11Use::Pay;
  // Prefix and amount are checked before the words, so most cases can share good although its
  // signature belongs to another prefix. In lnbc2500u0 the last character is a digit, so no
  // multiplier is taken off and the u fails as a digit. In lnbc11p, 11 is not a multiple of 10, so
  // it would be 1.1 msat.
  struct Case {
    std::string text;
    std::string error;
    // Track unless a row says otherwise. The unknown currency xy needs Pay, because Track accepts
    // it.
    Bolt11Use use = Bolt11Use::Track;
  } cases[] = {
      {"", "invalid invoice: bech32: missing separator"},
      {"lnbc", "invalid invoice: bech32: missing separator"},
      {"lnbc1qqqqqq", "invalid invoice: bech32: invalid checksum"},
      {build("lnbc2500u", tooShort), "invalid invoice: too short"},
      {build("lnxy2500u", good), "invalid invoice: unknown currency 'xy'", kPay},
      {build("ln2500u", good), "invalid invoice: no currency"},
      {build("bc2500u", good), "invalid invoice: prefix is not ln"},
      {build("lnbc2500a", good), "invalid invoice: invalid amount multiplier 'a'"},
      {build("lnbcm", good), "invalid invoice: invalid amount: no digits"},
      {build("lntbsn", good), "invalid invoice: invalid amount: no digits"},
      {build("lnbcm", good), "invalid invoice: invalid amount: no digits", kPay},
      {build("lnbc25x0u", good), "invalid invoice: invalid amount: not a decimal number"},
      {build("lnbc2500u0", good), "invalid invoice: invalid amount: not a decimal number"},
      {build("lnbcu", good), "invalid invoice: invalid amount: no digits"},
      {build("lnbc99999999999999999999999", good), "invalid invoice: invalid amount: too large"},
      {build("lnbc11p", good), "invalid invoice: invalid amount: sub-millisatoshi precision"},
      {build("lnbc2500u", badRecid), "invalid invoice: bad recovery id"},
      {build("lnbc2500u", truncatedField), "invalid invoice: tagged field runs past the signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto inv = decodeBolt11(c.text, c.use);
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error().text, c.error);
  }
}

TEST(Bolt11, SignatureMustMatchItsData) {
  // Change the amount: the recovered key is no longer the payee's (and an n
  // field would refuse it); changing the data alters the recovered key.
  std::vector<uint8_t> good = dataOf(kValid[1]);
  auto other = decodeBolt11(build("lnbc2400u", good));
  // Another prefix gives another digest. Recovery over it may find no key at all, which is fine
  // here; if it finds one, it must not be the payee's.
  if (other) {
    EXPECT_NE(other->payee, kPayee);
  }
  // The high-S example with an explicit payee is refused.
  auto highS = decodeBolt11(kInvalid[9]);
  ASSERT_FALSE(highS);
  // The low-S check comes before recovery when an n field is present, so the error names the form
  // of the signature and not a payee mismatch.
  EXPECT_EQ(highS.error().text, "invalid invoice: signature is not low-S");
}

TEST(Bolt11, HugeInputIsRefusedInBoundedWork) {
  std::string big = "lnbc1";
  big.append(1 << 20, 'q');
  auto inv = decodeBolt11(big);
  EXPECT_FALSE(inv);
  // 7 + 199998 + 104 zero words: 66666 fields of tag 0 and length 0 that end exactly where the
  // signature begins. An empty field still moves the reader on by its three header words, so the
  // loop ends.
  std::vector<uint8_t> words(7 + 3 * 66666 + 104, 0);
  auto inv2 = decodeBolt11(build("lnbc", words));  // many empty tag-0 fields
  ASSERT_FALSE(inv2);
  // The missing hash is reported before the zero signature is looked at, so this error also shows
  // that the loop went through all the fields.
  EXPECT_EQ(inv2.error().text, "invalid invoice: no payment hash");
}

// Random data with valid checksums reaches every branch of the reader; each
// input gives a value or an error, never a crash.
TEST(Bolt11, RandomWordsNeverCrash) {
  // A fixed seed, so each run sees the same inputs and a failing round can be repeated.
  std::mt19937 rng(11);
  // With and without an amount. lntb1p is refused at its amount, since 1p is a tenth of a
  // millisatoshi; the others let the words be read.
  const char* hrps[] = {"lnbc", "lnbc2500u", "lntb1p", "lnbcrt10n", "lnsb"};
  // This example has a route hint, a fallback and a features field, so changed words can land in
  // those readers as well.
  std::vector<uint8_t> good = dataOf(kValid[5]);
  int decoded = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> w;
    if (i % 2 == 0) {
      // 0 to 399 words, so lengths below the minimum of 111 and the empty vector occur too.
      w.resize(rng() % 400);
      // Words are 5-bit groups and must stay within 0 to 31.
      for (auto& x : w) x = rng() % 32;
    } else {
      w = good;  // a valid invoice with a few words changed
      for (int k = 0; k < 3; ++k) w[rng() % w.size()] = rng() % 32;
    }
    auto inv = decodeBolt11(build(hrps[i % 5], w));
    decoded += inv ? 1 : 0;
    if (!inv) {
      ASSERT_FALSE(inv.error().text.empty());
    }
  }
  // lntb1p is used in every fifth round, which makes 600 sure refusals, so the count must stay
  // below the number of rounds.
  EXPECT_LT(decoded, 3000);
}

// Invoices written and signed by the bolt11 npm package decode to what that
// package reads from them.
TEST(Bolt11, CrossCheckWithNodeBolt11Package) {
  // HG_NODE_DIR names the directory that holds bolt11-sign.mjs. The && keeps node from running
  // elsewhere when cd fails; that failure then shows in the exit status.
  std::string cmd = std::string("cd '") + HG_NODE_DIR + "' && node bolt11-sign.mjs";
  FILE* p = popen(cmd.c_str(), "r");
  // Null only when the pipe or the shell could not be started. A missing node is reported by
  // pclose instead.
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Waits for the child and gives its exit status, so a failed script fails the test. It comes
  // after the output has been read to its end: closing earlier could cut the script off while it
  // still writes.
  ASSERT_EQ(pclose(p), 0);
  auto v = json::parse(out);
  ASSERT_TRUE(v) << out;
  ASSERT_TRUE(v->is_array());
  // Keeps an empty or cut-down array from passing with few or no comparisons.
  ASSERT_GE(v->size(), 8u);
  for (const auto& c : *v) {
    std::string text = c["invoice"].get<std::string>();
    SCOPED_TRACE(text);
    auto inv = decodeBolt11(text);
    ASSERT_TRUE(inv) << inv.error().text;
    EXPECT_EQ(inv->currency, c["currency"].get<std::string>());
    // A null amount stands for an invoice that names none.
    if (c["msat"].is_null()) {
      EXPECT_FALSE(inv->msatoshi);
    } else {
      ASSERT_TRUE(inv->msatoshi);
      // The script gives the amount as a decimal string, so the decoded integer is turned into
      // text for the comparison.
      EXPECT_EQ(std::to_string(*inv->msatoshi), c["msat"].get<std::string>());
    }
    EXPECT_EQ(inv->paymentHash, c["paymentHash"].get<std::string>());
    EXPECT_EQ(inv->descriptionHash, c["descriptionHash"].get<std::string>());
    EXPECT_EQ(inv->description, c["description"].get<std::string>());
    EXPECT_EQ(inv->payee, c["payee"].get<std::string>());
    EXPECT_EQ(inv->expiry, c["expiry"].get<int64_t>());
    EXPECT_EQ(inv->timestamp, c["timestamp"].get<int64_t>());
    EXPECT_EQ(inv->minFinalCltvExpiry, c["minFinalCltvExpiry"].get<int64_t>());
    // A payer refuses those without a secret, with an unknown required
    // feature or of an unknown currency; following them reads them.
    auto paying = decodeBolt11(text, Bolt11Use::Pay);
    // The script states for each invoice whether a payer may accept it, so a wrong refusal and a
    // wrong acceptance both fail here.
    EXPECT_EQ(bool(paying), c["payable"].get<bool>()) << (paying ? "" : paying.error().text);
  }
}

}  // namespace
}  // namespace hg::ln
