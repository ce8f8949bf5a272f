/*
 * Exercises dictation in two stages: turning recorded audio into cleaned text, and turning that
 * text plus a draft into a structured prompt. The first tests call the helper functions directly
 * for argument rules, text cleaning, request bodies and error texts. The fixture tests then run
 * the two complete calls against a local fake server and inspect what it received. An answer set
 * on the server keeps being served until another replaces it, so the order of answers and calls
 * matters.
 */
#include "assistant_chat/speech.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "settings/base64.h"
#include "support/fake_stream_service.h"

namespace ravel::assistant_chat {
namespace {

// A short mono 16-bit WAV of silence, as a recorder would hand it over.
std::string small_wav() {
    // Emits the low n bytes of v, least significant first, as WAV headers require: le(16000, 4)
    // gives the bytes 80 3E 00 00.
    auto le = [](std::uint32_t v, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    };
    // 3200 bytes are 1600 two-byte samples, a tenth of a second at 16000 samples per second.
    std::string const samples(3200, '\0');
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data header make 36, plus 3200 samples. The byte rate 32000 is 16000 samples times 2
    // bytes on one channel.
    return "RIFF" + le(36 + static_cast<std::uint32_t>(samples.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) +
           le(1, 2) + le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2) + "data" +
           le(static_cast<std::uint32_t>(samples.size()), 4) + samples;
}

TEST(Dictation, ArgumentRules) {
    // A blank model counts as absent and takes the default; any other is trimmed.
    EXPECT_EQ(resolve_model(std::nullopt, "d"), "d");
    EXPECT_EQ(resolve_model("  ", "d"), "d");
    EXPECT_EQ(resolve_model(" whisper-1 ", "d"), "whisper-1");
    EXPECT_EQ(normalize_language(" DE "), "de");
    EXPECT_EQ(normalize_language("pt-BR"), "pt-br");
    EXPECT_EQ(normalize_language("ÉS"), "és");
    EXPECT_EQ(normalize_language("ΕΛΛΗΝΙΚΆΣ"), "ελληνικάς");  // full lower-casing: final sigma
    // One capital letter becomes two code points here, so lower-casing may lengthen the text.
    EXPECT_EQ(normalize_language("İT"), "i\u0307t");
    // "auto", empty and absent all yield no value, which leaves the language open.
    EXPECT_FALSE(normalize_language("auto"));
    EXPECT_FALSE(normalize_language(""));
    EXPECT_FALSE(normalize_language(std::nullopt));

    struct Audio {
        std::string text;
        std::string error;
    };
    // Blank input is caught before decoding. A data URL prefix is not stripped: its colon, code 58
    // at offset 4, is reported as a bad symbol, and so is a line break (code 10) inside the
    // payload.
    Audio const audio[] = {
        {"   ", "Audio chunk is empty"},
        {"data:audio/webm;base64,AAAA", "Invalid base64 audio payload: Invalid symbol 58, offset 4."},
        {"AAAA\nAAAA", "Invalid base64 audio payload: Invalid symbol 10, offset 4."},
        {"AAA", "Invalid base64 audio payload: Invalid padding"},
    };
    for (auto const& a : audio) {
        SCOPED_TRACE(a.text);
        EXPECT_EQ(decode_audio(a.text).error(), a.error);
    }
    // Whitespace around the payload is trimmed, so a line break is accepted at the end though not
    // in the middle.
    EXPECT_EQ(decode_audio("  QUJD\n"), "ABC");

    struct Mime {
        std::string type;
        std::string file;
    };
    // Letter case and parameters after the semicolon do not affect the extension, and both m4a and
    // aac map to mp4.
    Mime const mimes[] = {{"audio/ogg; codecs=opus", "chunk.ogg"}, {"AUDIO/MPEG", "chunk.mp3"},
                          {"audio/x-m4a", "chunk.mp4"},            {"audio/aac", "chunk.mp4"},
                          {"video/webm", "chunk.webm"},            {"audio/wav", "chunk.wav"}};
    for (auto const& m : mimes) {
        EXPECT_EQ(file_name_for_mime(m.type), m.file) << m.type;
        EXPECT_FALSE(media_type_fault(m.type)) << m.type;
    }
    EXPECT_EQ(media_type_fault("audio"), "a slash (/) was missing between the type and subtype");
    // A parameter without a value is a fault too; its wording is left open here.
    EXPECT_TRUE(media_type_fault("audio/webm; codecs"));
}

TEST(Dictation, CleaningDropsWhatModelsEmitForSilence) {
    struct Case {
        std::string text;
        std::optional<std::string> language;
        std::string want;
    };
    // Note symbols vanish, whitespace runs shrink to one space, and a zero-width space goes
    // without leaving a gap. The stock thank-you phrases are cut only at the ends, so the one
    // between "one" and "two" stays. They are kept entirely when the language is Japanese or
    // unknown, where they may be real speech.
    Case const cases[] = {
        {"♪ ♫ ♪", std::nullopt, ""},
        {"♪ hello     world ♪", std::nullopt, "hello world"},
        {"a\u200Bb", std::nullopt, "ab"},
        {"one\ntwo\t\u00A0three", std::nullopt, "one two three"},
        {"ありがとう", "en", ""},
        {"word 谢谢", "en", "word"},
        {"word 谢谢", "ja", "word 谢谢"},
        {"word 谢谢", std::nullopt, "word 谢谢"},
        {"谢谢 one 谢谢 two 谢谢", "de", "one 谢谢 two"},
        {"🎵 end. 𝄞", std::nullopt, "end."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(clean_transcription_text(c.text, c.language), c.want);
    }
}

TEST(Dictation, TheStructuringBodyChoosesItsLanguageSection) {
    auto system_of = [](std::optional<std::string> language) {
        Json body = build_structure_body("draft", "new", false, "m", language);
        // The first message is the system prompt and the second, checked further down, carries the
        // user's text.
        std::string const system = body["messages"][0]["content"];
        // 37 is the length of the heading with its two line breaks, so it has to change whenever
        // the heading does.
        return system.substr(system.find("## OUTPUT LANGUAGE FOR THIS SESSION\n\n") + 37);
    };
    EXPECT_TRUE(system_of("de").starts_with("Write the entire prompt in natural German")) << system_of("de");
    EXPECT_TRUE(system_of("de").ends_with("## Offene Fragen"));
    EXPECT_TRUE(system_of("ro").ends_with("## Întrebări deschise"));
    EXPECT_TRUE(system_of("en").starts_with("Write the entire prompt in English"));
    EXPECT_TRUE(system_of("pt").starts_with("Write the entire prompt in the language identified by ISO-639-1 code `pt`."));
    // A two-letter code without its own section, such as "pt", is quoted in the prompt. A longer
    // tag, a code with a digit or no language falls back to inference.
    for (auto const& other : {std::optional<std::string>("pt-br"), std::optional<std::string>("e1"), std::optional<std::string>()})
        EXPECT_TRUE(system_of(other).starts_with("Infer the user's primary language")) << other.value_or("none");

    // An empty draft leaves its section blank instead of dropping it, and the true flag adds the
    // closing sentence about the finished speech.
    Json body = build_structure_body("", "said", true, "gpt-4o-mini", std::nullopt);
    EXPECT_EQ(dump_json(body["messages"][1]),
              R"({"role":"user","content":"CURRENT_DRAFT:\n\n\nNEW_TRANSCRIPT:\nsaid\n\nThe user has finished speaking. Produce the final version."})");
    // Comparing the printed text also catches a value widened from float, which would show extra
    // digits.
    EXPECT_EQ(dump_json(body["temperature"]), "0.2");
    EXPECT_TRUE(kStructureSystemPrompt.starts_with("You are the Prompt Compiler inside Ravelthorn"));
    EXPECT_EQ(kStructureSystemPrompt.find("EXAMPLE"), std::string_view::npos);

    EXPECT_EQ(parse_chat_response(R"({"choices":[{"message":{"content":"\n# Title\n"}}]})"), "# Title");
    EXPECT_EQ(parse_chat_response(R"({"choices":[]})").error(), "Chat response missing message content");
    EXPECT_TRUE(parse_chat_response("<html>").error().starts_with("Unexpected chat response: "));
    // An empty message in the error object is taken as it is; the raw body is not shown in its
    // place.
    EXPECT_EQ(extract_api_error(401, R"({"error":{"message":""}})"), "OpenAI API error (401 Unauthorized): ");
    // 599 has no standard reason phrase, and a body that is not JSON is quoted raw, cut here from
    // 400 to 300 characters.
    EXPECT_EQ(extract_api_error(599, std::string(400, 'x')),
              "OpenAI API error (599 <unknown status code>): " + std::string(300, 'x'));
}

// The two requests against a loopback stand-in of OpenAI.
struct DictationHttpTest : ::testing::Test {
    test::FakeStreamService service;
    // Reads service.base() while the fixture is being built, so the server member must come first.
    providers::ServiceEndpoints endpoints = [this] {
        providers::ServiceEndpoints e;
        e.set(providers::endpoint::kOpenAi, service.base());
        return e;
    }();
};

TEST_F(DictationHttpTest, AChunkIsSentAsAFormAndItsTextCleaned) {
    service.answer("/v1/audio/transcriptions", 200, R"({"text":"♪ hallo   welt ♪","duration":1})");
    std::string const wav = small_wav();
    // The key and language carry spaces on purpose, and no model is given, so the checks below
    // cover trimming and the default model.
    TranscriptionRequest request{" sk-key ", base64_encode(wav), "audio/wav", " DE ", std::nullopt};
    EXPECT_EQ(transcribe_audio_chunk(request, endpoints), "hallo welt");
    auto sent = service.requests().at(0);
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-key");
    ASSERT_EQ(sent.files.size(), 1u);
    EXPECT_EQ(sent.files[0].name, "file");
    EXPECT_EQ(sent.files[0].filename, "chunk.wav");
    EXPECT_EQ(sent.files[0].content_type, "audio/wav");
    // The upload holds the decoded bytes, not the base64 text.
    EXPECT_EQ(sent.files[0].content, wav);
    EXPECT_EQ(sent.fields.at("model"), "gpt-4o-mini-transcribe");
    EXPECT_EQ(sent.fields.at("language"), "de");
    EXPECT_TRUE(sent.fields.at("prompt").starts_with("Transkribiere nur klar"));

    // An empty media type falls back to webm and a blank model is accepted. French sends no prompt
    // field, whereas German above sends one in its own language.
    TranscriptionRequest french{"k", base64_encode(wav), "", "fr", "  "};
    EXPECT_EQ(transcribe_audio_chunk(french, endpoints), "hallo welt");
    auto second = service.requests().at(1);
    EXPECT_EQ(second.files[0].filename, "chunk.webm");
    EXPECT_EQ(second.fields.at("language"), "fr");
    EXPECT_FALSE(second.fields.contains("prompt"));

    service.answer("/v1/audio/transcriptions", 401, R"({"error":{"message":"Incorrect API key"}})");
    EXPECT_EQ(transcribe_audio_chunk(request, endpoints).error(), "OpenAI API error (401 Unauthorized): Incorrect API key");
    // A 200 status alone is not success: without a text field the call still reports an error.
    service.answer("/v1/audio/transcriptions", 200, R"({"words":[]})");
    EXPECT_EQ(transcribe_audio_chunk(request, endpoints).error(), "Transcription response missing `text` field");

    // The audio is blank as well, so this error shows that the key is checked first.
    TranscriptionRequest blank_key{"  ", "   ", "", std::nullopt, std::nullopt};
    EXPECT_EQ(transcribe_audio_chunk(blank_key, endpoints).error(),
              "OpenAI API key is not configured (Settings → AI Providers)");
}

TEST_F(DictationHttpTest, StructuringSendsTheDraftAndTheNewSpeech) {
    service.answer("/v1/chat/completions", 200, R"({"choices":[{"message":{"content":"  # Fix the login\n"}}]})");
    // Blank speech is accepted here, with a draft present and the finished flag set; the later
    // request has neither and is refused.
    StructureRequest request{"k", "  ", std::string(" # Draft "), " gpt-4.1 ", true, "en"};
    EXPECT_EQ(structure_transcript(request, endpoints), "# Fix the login");
    auto body = parse_json(service.requests().at(0).body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["model"], "gpt-4.1");
    EXPECT_EQ((*body)["messages"][1]["content"],
              "CURRENT_DRAFT:\n# Draft\n\nNEW_TRANSCRIPT:\n\n\nThe user has finished speaking. Produce the final version.");
    StructureRequest empty{"k", " ", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(structure_transcript(empty, endpoints).error(), "Transcript is empty");
    // Still one request, so the empty transcript was refused before anything was sent.
    EXPECT_EQ(service.requests().size(), 1u);
}

}  // namespace
}  // namespace ravel::assistant_chat
