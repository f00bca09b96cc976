/*
 * Imports voice uploads into throwaway projects and checks which file ends up bound to a character
 * id under 04_voice_refs. A .wav goes in byte for byte, an MP3 is converted through ffmpeg, and a
 * refused upload leaves the earlier file as it was. The tests judge this by the looked-up path,
 * the stored bytes, the exact error text and a full listing of the folder, which would also show a
 * leftover temporary file.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "app/base/errors.h"
#include "app/base/process.h"
#include "app/media/voice_refs.h"
#include "tests/support/sounds.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace voice = app::voice_refs;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// The ASSERT needs a void function; when it fails, it ends this helper and the calling test goes
// on.
void make_audio(const fs::path& out, const std::string& format) {
    const auto r = app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                      "sine=frequency=300:sample_rate=44100:duration=0.3", "-ac", "2", "-f", format,
                                      out.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A missing folder gives an empty list. Directory iteration has no fixed order, so the names are
// sorted before a test compares them.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    if (fs::exists(folder))
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// PATH without ffmpeg for the life of the object.
class NoFfmpeg {
public:
    // The old value is copied into a string because setenv may invalidate the pointer getenv gave.
    // PATH then names an empty folder, so no program is found by name.
    NoFfmpeg() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") { setenv("PATH", empty_.path().c_str(), 1); }
    // Runs before the members are destroyed, so PATH is back before the empty folder object goes.
    // A PATH that was unset comes back as an empty string.
    ~NoFfmpeg() { setenv("PATH", old_.c_str(), 1); }

private:
    TempDir empty_;
    std::string old_;
};

}  // namespace

TEST(VoiceRefs, PathsAndBinding) {
    TempDir proj;
    EXPECT_EQ(voice::voice_path(proj.path(), "char_01"), proj / "04_voice_refs" / "char_01.wav");
    EXPECT_FALSE(voice::find_voice(proj.path(), "char_01"));
    // Computing a path or looking up a voice must not create the folder.
    EXPECT_FALSE(fs::exists(proj / "04_voice_refs"));
    // Ids are file names, never paths.
    EXPECT_EQ(voice::voice_path(proj.path(), "../../x"), proj / "04_voice_refs" / ".._.._x.wav");
    // Dots inside a longer id stay, as above, but an id that is just ".." has its dots replaced
    // too.
    EXPECT_EQ(voice::voice_path(proj.path(), ".."), proj / "04_voice_refs" / "__.wav");
    write_file(proj / "04_voice_refs" / "empty.wav", "");
    // A directory with a fitting name is no voice, just as a zero-byte file is none.
    fs::create_directories(proj / "04_voice_refs" / "dir.wav");
    EXPECT_FALSE(voice::find_voice(proj.path(), "empty"));
    EXPECT_FALSE(voice::find_voice(proj.path(), "dir"));
    // A voice file that links out of the project is never bound.
    TempDir elsewhere;
    // The target has content, so the refusal below comes from the link and not from the empty-file
    // rule.
    write_file(elsewhere / "private.wav", "RIFF");
    fs::create_symlink(elsewhere / "private.wav", proj / "04_voice_refs" / "linked.wav");
    EXPECT_FALSE(voice::find_voice(proj.path(), "linked"));
}

TEST(VoiceRefs, WavIsStoredUnchangedAndReplacesTheEarlierVoice) {
    TempDir proj, src;
    // The upper-case extension is accepted and the stored name still ends in .wav. The two lengths
    // differ, so the replacement below shows in the bytes.
    test_support::write_sound(src / "first.WAV", "wav", 0.2);
    test_support::write_sound(src / "second.wav", "wav", 0.4);
    const std::string first = read_file(src / "first.WAV"), second = read_file(src / "second.wav");
    EXPECT_EQ(voice::import_voice_upload(proj.path(), "c1", src / "first.WAV"), voice::voice_path(proj.path(), "c1"));
    EXPECT_EQ(read_file(*voice::find_voice(proj.path(), "c1")), first);
    // The copy keeps both time stamps of the upload.
    const struct timespec stamps[2] = {{1000000000, 111}, {1100000000, 222}};
    // The first stamp is the access time, the second the modification time. They are set after the
    // bytes were read above, since a read may move the access time.
    ASSERT_EQ(::utimensat(AT_FDCWD, (src / "second.wav").c_str(), stamps, 0), 0);
    voice::import_voice_upload(proj.path(), "c1", src / "second.wav");
    // Times first: reading the copy would move its access time.
    struct stat copied {}, upload {};
    ASSERT_EQ(::stat((proj / "04_voice_refs" / "c1.wav").c_str(), &copied), 0);
    ASSERT_EQ(::stat((src / "second.wav").c_str(), &upload), 0);  // the import read it: its access time moved
    EXPECT_EQ(read_file(proj / "04_voice_refs" / "c1.wav"), second);
    // Compared with the upload's present access time, not with the stamp set above, because the
    // import's own read may have moved it. The modification time has no such drift and is checked
    // against the literal.
    EXPECT_EQ(copied.st_atim.tv_sec, upload.st_atim.tv_sec);
    EXPECT_EQ(copied.st_atim.tv_nsec, upload.st_atim.tv_nsec);
    EXPECT_EQ(copied.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(copied.st_mtim.tv_nsec, 222);
    EXPECT_EQ(names_in(proj / "04_voice_refs"), std::vector<std::string>{"c1.wav"});
}

TEST(VoiceRefs, OtherFormatsAreConvertedToSixteenKilohertzMono) {
    TempDir proj, src;
    // The source is 44.1 kHz stereo, so rate and channel count must both change.
    make_audio(src / "take.MP3", "mp3");
    const fs::path target = voice::import_voice_upload(proj.path(), "c2", src / "take.MP3");
    const std::string wav = read_file(target);
    // A plain WAV header takes 44 bytes, so a longer file holds samples, and the fixed offsets
    // read below exist.
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(static_cast<unsigned char>(wav[22]), 1);  // channels
    // Little-endian: 16000 is 0x3E80, stored as 0x80 then 0x3E, so 128 + 62 * 256 = 16000. Without
    // the casts 0x80 could be read as a negative char.
    EXPECT_EQ(static_cast<unsigned char>(wav[24]) | static_cast<unsigned char>(wav[25]) << 8, 16000);
    EXPECT_EQ(static_cast<unsigned char>(wav[34]), 16);  // bits per sample
    EXPECT_EQ(names_in(proj / "04_voice_refs"), std::vector<std::string>{"c2.wav"});
}

TEST(VoiceRefs, FailuresLeaveTheEarlierVoiceBoundAndNoHelperFiles) {
    TempDir proj, src;
    test_support::write_sound(src / "old.wav", "wav");
    const std::string old = read_file(src / "old.wav");
    voice::import_voice_upload(proj.path(), "c3", src / "old.wav");

    // What holds no sound is refused before anything is copied, by what ffmpeg
    // decodes of it: not its name, not its size.
    write_file(src / "silent.wav", test_support::silent_wav());
    const std::string no_sound = "读不出其中的声音（不是可识别的音频，或时长为 0）";
    const std::vector<std::pair<std::string, std::string>> soundless = {
        {"empty.wav", ""},
        {"notes.wav", "这不是声音，是一段文字。"},
        {"broken.mp3", "not audio at all"},
        {"picture.flac", std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR"},
    };
    for (const auto& [name, bytes] : soundless) write_file(src / name, bytes);
    // An empty file gets its own cause; the other four share the no-sound one, including a
    // well-formed WAV of silence.
    for (const auto& [name, cause] : std::vector<std::pair<std::string, std::string>>{
             {"empty.wav", "文件是空的"}, {"notes.wav", no_sound}, {"broken.mp3", no_sound},
             {"picture.flac", no_sound}, {"silent.wav", no_sound}}) {
        try {
            voice::import_voice_upload(proj.path(), "c3", src / name);
            // ADD_FAILURE lets the remaining names run, where FAIL would leave the test.
            ADD_FAILURE() << name;
        } catch (const app::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "音频「" + name + "」无法使用：" + cause);
        }
    }
    EXPECT_EQ(read_file(proj / "04_voice_refs" / "c3.wav"), old);
    EXPECT_EQ(names_in(proj / "04_voice_refs"), std::vector<std::string>{"c3.wav"});

    struct Bad {
        std::string name, message;
    };
    write_file(src / "clip.MP4", "x");
    write_file(src / "noext", "x");
    // The message quotes the extension as typed, so .MP4 keeps its capitals and a name without one
    // ends at the colon.
    for (const Bad& b : {Bad{"clip.MP4", "不支持的音频格式：.MP4"}, Bad{"noext", "不支持的音频格式："}}) {
        try {
            voice::import_voice_upload(proj.path(), "c3", src / b.name);
            FAIL() << b.name;
        } catch (const app::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), b.message);
        }
    }
    try {
        // A missing upload is a FileError, apart from the ValueError that unusable content raises.
        voice::import_voice_upload(proj.path(), "c3", src / "gone.wav");
        FAIL();
    } catch (const app::FileError& e) {
        EXPECT_EQ(std::string(e.what()), "音频文件不存在：" + (src / "gone.wav").string());
    }
}

TEST(VoiceRefs, WithoutFfmpegOnlyWavUploadsWork) {
    TempDir proj, src;
    make_audio(src / "take.mp3", "mp3");
    make_audio(src / "take.wav", "wav");
    write_file(src / "silent.wav", test_support::silent_wav());
    write_file(src / "notes.wav", "RIFF\x04\0\0\0WAVE");
    const std::string plain = read_file(src / "take.wav");
    // From here ffmpeg cannot be found, so the samples that need it had to be made above.
    NoFfmpeg guard;
    EXPECT_NO_THROW(voice::import_voice_upload(proj.path(), "c4", src / "take.wav"));
    // Without ffmpeg a .wav is read as far as its own header tells: it must promise sound.
    for (const char* name : {"silent.wav", "notes.wav"}) {
        try {
            voice::import_voice_upload(proj.path(), "c4", src / name);
            ADD_FAILURE() << name;
        } catch (const app::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("音频「") + name + "」无法使用：不是可识别的 WAV 音频");
        }
    }
    try {
        voice::import_voice_upload(proj.path(), "c4", src / "take.mp3");
        FAIL();
    } catch (const app::Error& e) {
        EXPECT_EQ(std::string(e.what()), "未找到 ffmpeg，无法转换该音频；请上传 .wav 格式");
    }
    // The two refused .wav files and the refused MP3 left the first import in place.
    EXPECT_EQ(read_file(proj / "04_voice_refs" / "c4.wav"), plain);
    EXPECT_EQ(names_in(proj / "04_voice_refs"), std::vector<std::string>{"c4.wav"});
}
