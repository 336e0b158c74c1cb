// The binding's error values and the streaming UTF-8 decoder of token texts.
#include <gtest/gtest.h>

#include "llm/safe/llama_errors.h"
#include "llm/safe/utf8_stream.h"

namespace velumi::llm {
namespace {

// Each row turns a specific error type into a BindingError and checks its text for users against
// its short diagnostic form. The diagnostic form is the variant's name, with the number it carries
// in parentheses. A code without a variant of its own is kept and not lost: 2 becomes
// "Unknown(2)", while 1 becomes "NoKvCacheSlot".
TEST(BindingErrors, MessagesAndDiagnosticFormsFollowTheVariant) {
  const struct {
    BindingError error;
    std::string message;
    std::string debug;
  } rows[] = {
      {DecodeError::from_code(1), "Decode Error 1: NoKvCacheSlot", "NoKvCacheSlot"},
      {DecodeError::from_code(-1), "Decode Error -1: n_tokens == 0", "NTokensZero"},
      {DecodeError::from_code(2), "Decode Error 2: unknown", "Unknown(2)"},
      {DecodeError::from_code(-3), "Decode Error -3: unknown", "Unknown(-3)"},
      {LlamaCppError::backend_already_initialized(), "BackendAlreadyInitialized", "BackendAlreadyInitialized"},
      {MetaValError::negative_return(-1),
       "Negative return value. Likely due to a missing index or key. Got return value: -1", "NegativeReturn(-1)"},
      {MtmdTokenizeError::from_code(5), "Unknown error: 5", "UnknownError(5)"},
      {MtmdTokenizeError::from_code(1), "Number of bitmaps does not match number of markers", "BitmapCountMismatch"},
      {MtmdTokenizeError::from_code(2), "Image preprocessing error", "ImagePreprocessingError"},
      {MtmdEvalError::eval_failure(-2), "Eval failed with code: -2", "EvalFailure(-2)"},
      {BatchAddError::insufficient_space(4), "Insufficient Space of 4", "InsufficientSpace(4)"},
      {TokenToStringError::insufficient_buffer_space(-12), "Insufficient Buffer Space -12",
       "InsufficientBufferSpace(-12)"},
      {TokenToStringError::unknown_token_type(), "Unknown Token Type", "UnknownTokenType"},
      {LlamaModelLoadError::null_result(), "null result from llama cpp", "NullResult"},
      {LlamaContextLoadError::null_return(), "null reference from llama.cpp", "NullReturn"},
      {MtmdInitError::null_result(), "MTMD context initialization returned null", "NullResult"},
      {MtmdBitmapError::invalid_data_size(), "Invalid data size for bitmap", "InvalidDataSize"},
      {MtmdBitmapError::null_result(), "Bitmap creation returned null", "NullResult"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(row.error.debug(), row.debug);
    // Converting to the general Error must keep the wording unchanged, with no prefix added.
    EXPECT_EQ(row.error.to_error().to_string(), row.message);
    // None of these rows wraps another error, so there must be no cause; the wrapping variants
    // have their own test below.
    EXPECT_FALSE(row.error.cause()) << row.debug;
  }
}

// A wrapped conversion error appears twice, as the cause and inside the message.
// StringToTokenError adds nothing, so both texts are equal, whereas LlamaModelLoadError puts "null
// byte in string " in front and only the cause stays bare.
TEST(BindingErrors, WrappedConversionErrorsAreTheirCause) {
  const auto nul = StringToTokenError::nul_error(3);
  EXPECT_EQ(nul.kind(), StringToTokenError::Kind::NulError);
  EXPECT_EQ(nul.message(), "nul byte found in provided data at position: 3");
  // ASSERT, because the next line dereferences the cause.
  ASSERT_TRUE(nul.cause());
  EXPECT_EQ(*nul.cause(), nul.message());

  const auto path = LlamaModelLoadError::null_error(5);
  EXPECT_EQ(path.message(), "null byte in string nul byte found in provided data at position: 5");
  EXPECT_EQ(*path.cause(), "nul byte found in provided data at position: 5");

  // Bytes 0 and 1 are valid ASCII and 0xff can never occur in UTF-8, hence index 2 in the message.
  const auto meta = MetaValError::from_utf8("ab\xff");
  EXPECT_EQ(meta.kind(), MetaValError::Kind::FromUtf8Error);
  EXPECT_EQ(meta.message(), "FromUtf8Error invalid utf-8 sequence from index 2");

  EXPECT_EQ(MtmdTokenizeError::c_string(0).message(),
            "Failed to create CString from text: nul byte found in provided data at position: 0");
  EXPECT_EQ(MtmdInitError::c_string(1).message(), "Failed to create CString: nul byte found in provided data at position: 1");
  EXPECT_EQ(StringToTokenError::c_int_conversion().message(), "out of range integral type conversion attempted");
  EXPECT_EQ(MtmdInitError::not_available(Error("the multimodal library (libmtmd) is not available")).kind(),
            MtmdInitError::Kind::NotAvailable);
}

// decode returns the text that is complete so far and holds back an unfinished character for the
// next call. 0xC3 announces two bytes, so it yields "" until 0xA9 arrives; if "a" comes instead,
// the held byte becomes one U+FFFD (EF BF BD) and "a" is kept. After 0xE0 only A0 to BF may
// follow, so E0 80 is rejected at once, with one replacement for each byte.
TEST(Utf8StreamDecoder, JoinsCharactersSplitAcrossTokensAndReplacesBrokenBytes) {
  const struct {
    std::vector<std::string> chunks;
    std::vector<std::string> outputs;
  } rows[] = {
      {{"ab", "c"}, {"ab", "c"}},
      {{"\xC3", "\xA9"}, {"", "\xC3\xA9"}},                        // é split over two tokens
      {{"\xE3\x81", "\x82x"}, {"", "\xE3\x81\x82x"}},              // あ split 2 + 1
      {{"\xF0", "\x9F", "\x98", "\x80"}, {"", "", "", "\xF0\x9F\x98\x80"}},  // 😀 one byte at a time
      {{"\xFF", "a"}, {"\xEF\xBF\xBD", "a"}},                        // never a lead byte
      {{"\xC3", "a"}, {"", "\xEF\xBF\xBD" "a"}},                     // lead byte without its continuation
      {{"\xE0\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD"}},                  // overlong start cannot complete
  };
  // Held bytes carry over between calls, so each row needs a decoder of its own.
  for (const auto& row : rows) {
    Utf8StreamDecoder decoder;
    for (std::size_t i = 0; i < row.chunks.size(); ++i)
      EXPECT_EQ(decoder.decode(row.chunks[i]), row.outputs[i]) << "chunk " << i;
  }
  // At the end of the stream nothing can complete the held bytes. An empty chunk with the second
  // argument true flushes them, and the two pending bytes come out as two replacement characters.
  Utf8StreamDecoder decoder;
  EXPECT_EQ(decoder.decode("\xE3\x81"), "");
  EXPECT_TRUE(decoder.has_pending());
  EXPECT_EQ(decoder.decode("", true), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velumi::llm
