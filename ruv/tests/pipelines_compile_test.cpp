// Shader compilation from disk and the path suffix rule; no GPU involved.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <shaderc/status.h>

#include "ruv/src/graphics/pipeline_store.hpp"
#include "ruv/src/platform/debug_text.hpp"
#include "ruv/src/vulkan/pipeline.hpp"
#include "ruv/tests/support/log_capture.hpp"
#include "ruv/tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using ruv::vulkan::compile_shader;
using ruv::vulkan::MacroMap;
using ruv::vulkan::PipelineError;
using ruv::vulkan::SourceFailure;
using Words = std::vector<std::uint32_t>;

using ruv::testing::TempDir;

// The compiler library's count of live compiler objects; its process-wide state
// is torn down whenever the count drops to zero. Weak: a library built without
// it skips the check instead of failing to link.
extern unsigned int live_compilers asm("_ZN12shaderc_util18GlslangInitializer17initialize_count_E")
    __attribute__((weak));

namespace {

// The data files live beside this test, which runs from its own folder.
const fs::path shaders = "data/shaders";

// Puts a backslash before each regex metacharacter so literal text can sit inside an EXPECT_EXIT
// pattern; for example "a.comp" becomes "a\.comp". All other characters pass through unchanged,
// and empty input gives empty output.
std::string regex_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// This source is valid only as a compute stage. The suffix tests reuse it under other names, so a
// compile that succeeds or fails shows which stage the name selected.
const std::string compute_source = "#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n";

// Turns a compile result into text for assertions and failure messages: the PipelineError's text,
// or the fixed marker "<compiled>" on success. So EXPECT_NE(..., "<compiled>") reads as "this
// compile failed".
std::string error_of(const std::variant<Words, PipelineError>& result) {
    if (const auto* error = std::get_if<PipelineError>(&result)) return error->text;
    return "<compiled>";
}

class CompileShader : public ::testing::Test {
protected:
    // Installed once for the suite; the tests call install() again only to reach the capture and
    // clear or read it.
    static void SetUpTestSuite() { ruv::testing::LogCapture::install(); }
    // In the "threadsafe" style each death test's child re-executes the test binary instead of
    // only forking. The child therefore runs the test body afresh, including building its own
    // TempDir.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Clearing first means only this compile's trace lines are counted. Exactly one line must name the
// path as given, quoted.
TEST_F(CompileShader, ComputeShaderGivesWholeWordsAndOneTraceLine) {
    auto& capture = ruv::testing::LogCapture::install();
    capture.clear();
    const auto result = compile_shader(shaders / "ok.comp", {});
    ASSERT_TRUE(std::holds_alternative<Words>(result)) << error_of(result);
    const auto& words = std::get<Words>(result);
    // The SPIR-V header alone is five words, so more than five means at least one instruction
    // follows it.
    ASSERT_GT(words.size(), 5u);
    EXPECT_EQ(words[0], 0x07230203u);  // SPIR-V magic, in the host's word order
    // Only lines logged under the "ruv::vulkan" target are considered.
    const auto lines = capture.messages("ruv::vulkan");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Compiled shader code: \"data/shaders/ok.comp\""), 1);
}

TEST_F(CompileShader, CompilerLibraryStaysSetUpBetweenCompiles) {
    // With the weak declaration unresolved, the symbol's address compares equal to null, and the
    // test skips instead of reading it.
    if (&live_compilers == nullptr) GTEST_SKIP() << "the compiler library does not expose its count";
    const auto first = compile_shader(shaders / "ok.comp", {});
    ASSERT_TRUE(std::holds_alternative<Words>(first)) << error_of(first);
    // Exactly one between compiles: the library stays set up, and no compile leaves its own behind.
    EXPECT_EQ(live_compilers, 1u);
    // Failing compiles, both a compiler error and a NUL byte returned as text, must leave the
    // count at one as well.
    EXPECT_NE(error_of(compile_shader(shaders / "one_error.comp", {})), "<compiled>");
    EXPECT_EQ(error_of(compile_shader(shaders / "nul_byte.comp", {}, SourceFailure::Return)),
              "cannot convert source_text to c string");
    EXPECT_EQ(live_compilers, 1u);

    // Forty more compiles must give identical words each time and never raise the count of live
    // compilers.
    for (int i = 0; i < 40; ++i) {
        const auto again = compile_shader(shaders / "ok.comp", {});
        ASSERT_TRUE(std::holds_alternative<Words>(again)) << i << ": " << error_of(again);
        ASSERT_EQ(std::get<Words>(again), std::get<Words>(first)) << i;
    }
    EXPECT_EQ(live_compilers, 1u);
    // After the repeated compiles, error text still has its prefix and names the file and line.
    const std::string one = error_of(compile_shader(shaders / "one_error.comp", {}));
    EXPECT_EQ(one.rfind("compilation error:", 0), 0u) << one;
    EXPECT_NE(one.find("data/shaders/one_error.comp:4: error:"), std::string::npos) << one;
}

TEST_F(CompileShader, ProgramEndsCleanlyWithTheLibraryStillSetUp) {
    // Normal exit releases the kept object during static destruction; a fatal
    // stop skips it. Neither may hang, crash or change the status.
    EXPECT_EXIT(
        {
            (void)compile_shader(shaders / "ok.comp", {});
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The second child dies on the missing file after a successful compile, with status 101 and
    // the read failure on stderr.
    EXPECT_EXIT(
        {
            (void)compile_shader(shaders / "ok.comp", {});
            (void)compile_shader(shaders / "missing.comp", {});
        },
        ::testing::ExitedWithCode(101), "Failed to read file: \"data/shaders/missing.comp\"");
}

// The kind is the text after the last dot of the whole path, not of the file name. "v1.2/d.comp"
// gives "comp", while "shaders.old/blur" in the next test gives "old/blur".
TEST_F(CompileShader, KindFollowsTheTextAfterTheLastDot) {
    TempDir dir;
    dir.write("a.comp", compute_source);
    dir.write("b.vert", "#version 450\nvoid main() { gl_Position = vec4(0.0); }\n");
    dir.write("c.frag", "#version 450\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(1.0); }\n");
    // This file is compiled below by its bare name, so the path text has no dot at all.
    dir.write("comp", compute_source);
    dir.write("v1.2/d.comp", compute_source);
    // "comp" is left out here because dir.path() / "comp" would put the temporary folder's own
    // text in front of it.
    for (const char* name : {"a.comp", "b.vert", "c.frag", "v1.2/d.comp"}) {
        const auto result = compile_shader(dir.path() / name, {});
        EXPECT_TRUE(std::holds_alternative<Words>(result)) << name << ": " << error_of(result);
    }
    // The stage really follows the name: a compute source named .vert does not compile.
    dir.write("compute_as.vert", compute_source);
    // The compile must fail, so the stage comes from the ".vert" name and not from the source.
    EXPECT_NE(error_of(compile_shader(dir.path() / "compute_as.vert", {})), "<compiled>");

    // No dot at all: the whole text is the kind.
    const fs::path previous = fs::current_path();
    // Running from inside the temporary folder makes the path text exactly "comp".
    fs::current_path(dir.path());
    const auto bare = compile_shader("comp", {});
    // The previous directory is restored at once, because the other tests resolve "data/shaders"
    // relative to it.
    fs::current_path(previous);
    EXPECT_TRUE(std::holds_alternative<Words>(bare)) << error_of(bare);
}

// Every case ends with the same message, whether or not the file exists, so the kind is judged
// before any read. Kinds are case-sensitive: "a.COMP" is rejected. ".comp/x" yields "comp/x".
TEST_F(CompileShader, UnknownKindsStopBeforeTheFileIsTouched) {
    TempDir dir;
    struct Case {
        const char* name;
        bool exists;
    };
    const Case cases[] = {
        {"a.COMP", true},    {"a.compute", true},   {"a.glsl", true},        {"shaders.old/blur", true},
        {"missing.COMP", false}, {"missing.glsl", false}, {"no_dot_at_all", true}, {".comp/x", true},
    };
    for (const auto& c : cases) {
        const fs::path path = dir.path() / c.name;
        // The "missing" cases are never written; they still get "Unknown shader type" rather than
        // a read failure.
        if (c.exists) dir.write(c.name, compute_source);
        // The anchor and trailing newline require the message to be a whole line at the start of
        // the child's output.
        EXPECT_EXIT(compile_shader(path, {}), ::testing::ExitedWithCode(101), "^Unknown shader type\n") << c.name;
    }
}

TEST_F(CompileShader, UnreadableSourcesStopWithTheReadFailure) {
    TempDir dir;
    const fs::path missing = dir.path() / "missing.comp";
    const fs::path folder = dir.path() / "folder.comp";
    fs::create_directories(folder);
    // The first three expected texts are read failures. The NUL-byte case reads fine and fails
    // later, when the source is converted to a C string for the compiler.
    const std::string read = "Failed to read file: ";
    struct Case {
        fs::path path;
        std::string expected;
    };
    const Case cases[] = {
        {missing, read + ruv::debug_text(missing) + ": No such file or directory"},
        {folder, read + ruv::debug_text(folder) + ": Is a directory"},
        {shaders / "latin1.comp", read + "\"data/shaders/latin1.comp\": stream did not contain valid UTF-8"},
        {shaders / "nul_byte.comp", "cannot convert source_text to c string"},
    };
    for (const auto& c : cases) {
        // A death test's child makes its own temporary folder: match that part loosely.
        std::string pattern = regex_escape(c.expected);
        const std::string folder = regex_escape(dir.path().string());
        if (const auto at = pattern.find(folder); at != std::string::npos)
            pattern.replace(at, folder.size(), "/[^\"]*");
        // In the default mode each failure stops the process with status 101, and the message is
        // the first line of stderr.
        EXPECT_EXIT(compile_shader(c.path, {}), ::testing::ExitedWithCode(101), "^" + pattern + "\n") << c.path;
        // A reload asks for the same failure back as text instead.
        EXPECT_EQ(error_of(compile_shader(c.path, {}, SourceFailure::Return)), c.expected);
    }
}

// An empty file is read successfully and handed to the compiler. Its rejection comes back as a
// PipelineError instead of stopping the process.
TEST_F(CompileShader, EmptySourceIsTheCompilersVerdictNotAStop) {
    const auto result = compile_shader(shaders / "empty.comp", {});
    ASSERT_TRUE(std::holds_alternative<PipelineError>(result));
    EXPECT_NE(std::get<PipelineError>(result).text.find("compilation error"), std::string::npos)
        << std::get<PipelineError>(result).text;
}

// One error gives the bare prefix "compilation error:", three give "3 compilation errors:\n". File
// names appear as passed (relative here), followed by the line number.
TEST_F(CompileShader, ErrorTextCountsTheErrorsAndNamesTheFileAsGiven) {
    const std::string one = error_of(compile_shader(shaders / "one_error.comp", {}));
    EXPECT_EQ(one.rfind("compilation error:", 0), 0u) << one;
    EXPECT_NE(one.find("data/shaders/one_error.comp:4: error:"), std::string::npos) << one;
    EXPECT_NE(one.find("undeclared_thing"), std::string::npos) << one;

    const std::string three = error_of(compile_shader(shaders / "three_errors.comp", {}));
    EXPECT_EQ(three.rfind("3 compilation errors:\n", 0), 0u) << three;
    for (const char* name : {"missing_one", "missing_two", "missing_three"})
        EXPECT_NE(three.find(name), std::string::npos) << three;
    EXPECT_NE(three.find("data/shaders/three_errors.comp:5: error:"), std::string::npos) << three;
}

TEST_F(CompileShader, MacrosAreDefinedAndEpComesFirst) {
    const fs::path source = shaders / "needs_macros.comp";
    // Without the caller's macros the shader's own #error fires.
    const std::string bare = error_of(compile_shader(source, {}));
    // Without macros, the shader's own #error directive produces the failure text.
    EXPECT_NE(bare.find("NUM_IMAGES must be 3"), std::string::npos) << bare;

    const MacroMap macros{{"NUM_IMAGES", "3"}, {"WORKGROUP_SIZE", "32"}};
    const auto defined = compile_shader(source, macros);
    EXPECT_TRUE(std::holds_alternative<Words>(defined)) << error_of(defined);

    // A wrong value fires the same #error, so macro values reach the preprocessor, not only their
    // names.
    const MacroMap wrong{{"NUM_IMAGES", "4"}, {"WORKGROUP_SIZE", "32"}};
    EXPECT_NE(error_of(compile_shader(source, wrong)).find("NUM_IMAGES must be 3"), std::string::npos);

    // The caller's EP comes after the built-in one, so it is the one in force:
    // the entry function becomes "other" and "main" goes missing.
    MacroMap same = macros;
    // Redefining EP to the value "main", the same as the built-in one, still compiles.
    same["EP"] = "main";
    const auto again = compile_shader(source, same);
    EXPECT_TRUE(std::holds_alternative<Words>(again)) << error_of(again);
    MacroMap other = macros;
    other["EP"] = "other";
    const std::string clash = error_of(compile_shader(source, other));
    EXPECT_NE(clash.find("Missing entry point"), std::string::npos) << clash;
}

// A NUL inside a macro name or value stops the process, even though the source itself is fine.
// Each case has its own message, naming which string could not become a C string.
TEST_F(CompileShader, MacroNamesAndValuesWithNulStop) {
    using namespace std::string_literals;
    EXPECT_EXIT(compile_shader(shaders / "ok.comp", {{"A\0B"s, "1"}}), ::testing::ExitedWithCode(101),
                "^cannot convert name to c string\n");
    EXPECT_EXIT(compile_shader(shaders / "ok.comp", {{"A", "1\0"s}}), ::testing::ExitedWithCode(101),
                "^cannot convert value to c string\n");
}

// The table exercises shader_error_text(status, error count, message). A count of 1 reads
// "compilation error", while 0 or 2 read "N compilation errors". An empty message leaves the bare
// label. A message like "a.comp:1: error: x\n" goes on the next line after the colon, while "one
// line" follows ": ". For bad UTF-8, a valid prefix is kept with a note, a bad first byte or
// truncated sequence gives the decoder's error, and "caf\xc3\xa9" passes through unchanged.
TEST(ShaderErrorText, StatusTable) {
    using ruv::vulkan::detail::shader_error_text;
    struct Case {
        int status;
        std::size_t errors;
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        {shaderc_compilation_status_compilation_error, 1, "a.comp:1: error: x\n", "compilation error:\na.comp:1: error: x\n"},
        {shaderc_compilation_status_compilation_error, 1, "one line", "compilation error: one line"},
        {shaderc_compilation_status_compilation_error, 2, "", "2 compilation errors"},
        {shaderc_compilation_status_compilation_error, 0, "x", "0 compilation errors: x"},
        {shaderc_compilation_status_internal_error, 0, "", "internal error"},
        {shaderc_compilation_status_internal_error, 0, "boom", "internal error: boom"},
        {shaderc_compilation_status_invalid_stage, 0, "", "invalid stage"},
        {shaderc_compilation_status_invalid_stage, 0, "s", "invalid stage: s"},
        {shaderc_compilation_status_invalid_assembly, 0, "", "invalid assembly"},
        {shaderc_compilation_status_invalid_assembly, 0, "a\nb", "invalid assembly: a\nb"},
        {shaderc_compilation_status_null_result_object, 0, "", "null result object"},
        {shaderc_compilation_status_null_result_object, 0, "n", "null result object: n"},
        // Invalid UTF-8 in the compiler's message.
        {shaderc_compilation_status_internal_error, 0, "ok\xff tail", "internal error: ok (followed by invalid UTF-8 characters)"},
        {shaderc_compilation_status_internal_error, 0, "\xff tail",
         "internal error: invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 0"},
        {shaderc_compilation_status_internal_error, 0, "\xe2\x82", "internal error: invalid UTF-8 string: incomplete utf-8 byte sequence from index 0"},
        {shaderc_compilation_status_internal_error, 0, "caf\xc3\xa9", "internal error: caf\xc3\xa9"},
    };
    // The status and message are streamed on failure so the failing row can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(shader_error_text(c.status, c.errors, c.message), c.expected) << c.status << " " << c.message;
}

// Validation, transformation and configuration statuses have no text; each stops the process with
// status 101.
TEST(ShaderErrorText, OtherStatusesStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using ruv::vulkan::detail::shader_error_text;
    for (int status : {int(shaderc_compilation_status_validation_error), int(shaderc_compilation_status_transformation_error),
                       int(shaderc_compilation_status_configuration_error)})
        EXPECT_EXIT(shader_error_text(status, 1, "x"), ::testing::ExitedWithCode(101), "^unhandled shaderc error case\n");
}

// display_text is the raw text. debug_text wraps it in ShaderCompilation("...") with quotes,
// backslashes and newlines escaped.
TEST(PipelineErrorText, DisplayIsTheTextDebugEscapesIt) {
    const PipelineError error{"2 compilation errors:\na.comp:1: error: \"x\" \\ y\n"};
    EXPECT_EQ(error.display_text(), error.text);
    EXPECT_EQ(error.debug_text(), R"(ShaderCompilation("2 compilation errors:\na.comp:1: error: \"x\" \\ y\n"))");
}

// Paths are compared whole component by whole component from the end, so "xpost1.comp" does not
// match "post1.comp". Either separator is accepted, and case matters. Empty and "." components and
// a trailing slash are ignored. A root or drive counts as a component, ".." is kept literally, and
// an empty suffix matches any path.
TEST(PathEndsWith, ComponentTable) {
    using ruv::graphics::path_ends_with;
    struct Case {
        const char* path;
        const char* suffix;
        bool expected;
    };
    const Case cases[] = {
        {"/home/u/demo/src/shaders/post1.comp", "src/shaders/post1.comp", true},
        {"/home/u/demo/src/shaders/xpost1.comp", "src/shaders/post1.comp", false},
        {"/home/u/demo/src/shaders/post1.comp", "shaders/post1.comp", true},
        {"/home/u/demo/src/shaders/post1.comp", "post1.comp", true},
        {"/home/u/demo/src/shaders/post1.comp", "other/shaders/post1.comp", false},
        {"C:\\demo\\src\\shaders\\post1.comp", "src/shaders/post1.comp", true},
        {"C:\\demo\\src\\shaders\\post1.comp", "src\\shaders\\post1.comp", true},
        {"/home/u/demo/src/shaders/post1.comp", "src\\shaders\\post1.comp", true},
        {"/home/u/demo/src/shaders/Post1.comp", "src/shaders/post1.comp", false},
        {"/home/u/demo/src//shaders/./post1.comp", "src/shaders/post1.comp", true},
        {"/home/u/demo/src/shaders/post1.comp/", "src/shaders/post1.comp", true},
        // A leading "./" names the same file as without it, on either side.
        {"/home/u/demo/src/shaders/post1.comp", "./src/shaders/post1.comp", true},
        {"/home/u/demo/./src/shaders/post1.comp", "./src/shaders/post1.comp", true},
        {"/home/u/demo/./src/shaders/post1.comp", "src/shaders/post1.comp", true},
        // The root and a drive are components: an absolute suffix matches only itself.
        {"/src/shaders/post1.comp", "/src/shaders/post1.comp", true},
        {"/home/src/shaders/post1.comp", "/src/shaders/post1.comp", false},
        {"C:\\src\\post1.comp", "C:/src/post1.comp", true},
        {"D:\\src\\post1.comp", "C:/src/post1.comp", false},
        {"C:\\x\\src\\post1.comp", "C:/src/post1.comp", false},
        {"/a/../b.comp", "../b.comp", true},
        {"src/post1.comp", "a/src/post1.comp", false},
        {"/any/path.comp", "", true},
    };
    // Both strings are streamed on failure, since several rows share the same path.
    for (const auto& c : cases) EXPECT_EQ(path_ends_with(c.path, c.suffix), c.expected) << c.path << " | " << c.suffix;
}

}  // namespace
