/*
 * Tests the frame encoders against FrameDecoder and the payload parsers. Encoded streams are split
 * at every byte, fed one byte at a time, and given lengths on both sides of the limit. Payloads
 * with and without sender lines, key lines and broken UTF-8 are taken apart. The exchange lines
 * are checked letter for letter.
 */
#include "common/frame.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuv {
namespace {

// Builds the big-endian prefix by hand, apart from encode_frame, so the tests check the encoder
// against it. The top byte needs no mask, because a 32-bit value keeps only 8 bits after a shift
// of 24.
std::string prefix(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xFF),
          static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
}

TEST(FrameTest, EncodedFramesDecodeAtEverySplitPoint) {
  // Three frames: one with a sender, one without, and one whose 300-byte body makes the prefix use
  // more than its lowest byte.
  const std::string stream = *encode_frame("a1", "hi") + *encode_frame("", "second") +
                             *encode_frame("bob", std::string(300, 'x'));
  ASSERT_EQ(stream.substr(0, 4), prefix(19));  // "__REPLY_TO__:a1\nhi\n" is 19 bytes
  // Every cut from 0 to the full size, including an empty first or second feed, must give the same
  // three payloads.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameDecoder decoder(kDefaultMaxFramePayload);
    std::vector<std::string> payloads;
    ASSERT_EQ(decoder.feed({stream.data(), cut}, payloads), FrameDecoder::Status::Ok);
    ASSERT_EQ(decoder.feed({stream.data() + cut, stream.size() - cut}, payloads),
              FrameDecoder::Status::Ok);
    ASSERT_EQ(payloads.size(), 3u) << "cut at " << cut;
    // Payloads keep their sender line and final line feed, because the decoder only splits frames
    // and parses nothing.
    EXPECT_EQ(payloads[0], "__REPLY_TO__:a1\nhi\n");
    EXPECT_EQ(payloads[1], "second\n");
    EXPECT_EQ(payloads[2], "__REPLY_TO__:bob\n" + std::string(300, 'x') + "\n");
    EXPECT_FALSE(decoder.mid_frame());
  }
}

TEST(FrameTest, ByteByByteKeepsAnUnfinishedFrameHeld) {
  const std::string frame = *encode_frame("", "hello");
  FrameDecoder decoder(kDefaultMaxFramePayload);
  std::vector<std::string> payloads;
  // Every byte but the last: the frame stays held, and mid_frame is true from the first prefix
  // byte on.
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    ASSERT_EQ(decoder.feed({&frame[i], 1}, payloads), FrameDecoder::Status::Ok);
    EXPECT_TRUE(decoder.mid_frame());
  }
  EXPECT_TRUE(payloads.empty());
  // The last byte completes the one payload.
  decoder.feed({&frame.back(), 1}, payloads);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], "hello\n");
}

TEST(FrameTest, LengthAboveTheLimitFailsTheStreamForGood) {
  struct Case {
    std::uint32_t max;
    std::uint32_t length;
    bool refused;
  };
  // {0, 0} shows that a limit of zero still lets an empty payload through. The last case is the
  // largest length the prefix can carry.
  const Case cases[] = {{16, 16, false},
                        {16, 17, true},
                        {0, 0, false},
                        {kDefaultMaxFramePayload, kDefaultMaxFramePayload + 1, true},
                        {kDefaultMaxFramePayload, 0xFFFFFFFF, true}};
  for (const Case& c : cases) {
    FrameDecoder decoder(c.max);
    std::vector<std::string> payloads;
    // A refused frame gets only 8 body bytes, since the decoder stops at the prefix. An accepted
    // one gets exactly its length.
    const std::string bytes = prefix(c.length) + std::string(c.refused ? 8 : c.length, 'z');
    const auto status = decoder.feed(bytes, payloads);
    EXPECT_EQ(status == FrameDecoder::Status::TooLarge, c.refused) << c.length << " / " << c.max;
    EXPECT_EQ(payloads.size(), c.refused ? 0u : 1u);
    if (c.refused) {
      // A good frame after the refusal is not taken either: the stream is over.
      EXPECT_EQ(decoder.feed(*encode_frame("", "ok"), payloads), FrameDecoder::Status::TooLarge);
      EXPECT_TRUE(payloads.empty());
    }
  }
}

TEST(FrameTest, PayloadsTakenApart) {
  struct Case {
    std::string payload;
    const char* from;
    const char* body;
  };
  // The lowercase "__reply_to__:" stays in the body because headers are case-sensitive. In the
  // last two UTF-8 cases each broken part comes out as one U+FFFD.
  const Case cases[] = {
      {"__REPLY_TO__:a1\nhi\n", "a1", "hi"},
      {"hi\n", "", "hi"},
      {"hi", "", "hi"},
      {"two\nlines\n\n", "", "two\nlines\n"},
      {"__REPLY_TO__:\nbody\n", "", "body"},
      {"__REPLY_TO__:no line feed", "", "__REPLY_TO__:no line feed"},
      {"__reply_to__:x\nbody\n", "", "__reply_to__:x\nbody"},
      {"__REPLY_TO__:a\nb\nc\n", "a", "b\nc"},
      {std::string("bad \xff byte\n"), "", "bad \xef\xbf\xbd byte"},
      {std::string("__REPLY_TO__:\xc3\n\xe2\x82\n"), "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const FramePayload parsed = parse_frame_payload(c.payload);
    EXPECT_EQ(parsed.from, c.from) << c.payload;
    EXPECT_EQ(parsed.body, c.body) << c.payload;
  }
}

// A keyed frame always carries its key line and its sender line, so that what follows them is
// the body whatever it looks like; the key line comes off only when it is well formed.
TEST(FrameTest, KeyedFramesCarryKeyAndSenderLine) {
  // Two fresh keys must differ, and both must pass the same shape check the parsers use.
  const std::string key = new_message_key();
  ASSERT_TRUE(is_message_key(key)) << key;
  EXPECT_NE(new_message_key(), key);
  struct Case {
    const char* from;
    const char* body;
  };
  // The third body starts like a sender line. The empty sender line always written before it makes
  // it arrive as body text with an empty sender.
  const Case cases[] = {{"a1", "hi"}, {"", "hi"}, {"", "__REPLY_TO__:carol\nnot carol"}};
  for (const Case& c : cases) {
    const std::string frame = *encode_keyed_frame(key, c.from, c.body);
    const std::string expected_payload =
        "__NUV_KEY__:" + key + "\n__REPLY_TO__:" + c.from + "\n" + c.body + "\n";
    EXPECT_EQ(frame,
              prefix(static_cast<std::uint32_t>(expected_payload.size())) + expected_payload);
    // The 4-byte prefix is skipped, then the key line is taken and the sender and body are parsed,
    // in the receiving order.
    std::string_view payload = std::string_view(frame).substr(4);
    EXPECT_EQ(take_message_key(payload), key);
    const FramePayload parsed = parse_frame_payload(payload);
    EXPECT_EQ(parsed.from, c.from);
    EXPECT_EQ(parsed.body, c.body);
  }
  // Not a key line: left in the payload, which is then a plain one.
  const std::string not_keys[] = {
      "__NUV_KEY__:" + key + "body",                  // no line feed after the key
      "__NUV_KEY__:" + key.substr(1) + "\nbody",      // 31 digits
      "__NUV_KEY__:" + std::string(32, 'G') + "\nx",  // not hex
      "__NUV_KEY__:" + std::string(32, 'A') + "\nx",  // upper case
      "hello",
  };
  // Each malformed key line must leave the payload exactly as it was, so it can still be read as a
  // plain payload.
  for (const std::string& text : not_keys) {
    std::string_view payload = text;
    EXPECT_EQ(take_message_key(payload), std::nullopt) << text;
    EXPECT_EQ(payload, text);
  }
  EXPECT_EQ(greeting_line("bob", key), "nuv/1 bob " + key + "\n");
  // A perch id containing a space is written as it is, and the home id follows after one more
  // space.
  EXPECT_EQ(greeting_line("bob smith", key), "nuv/1 bob smith " + key + "\n");
  EXPECT_EQ(greeting_line("bob", ""), "nuv/1 bob\n");  // a listener without its home's id
  EXPECT_EQ(stored_line(key), "stored " + key + "\n");
  EXPECT_EQ(refused_line("busy"), "refused busy\n");
}

}  // namespace
}  // namespace nuv
