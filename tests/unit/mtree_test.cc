// The metadata log's records: escapes, the keywords of each entry type, the
// refusal of what does not fit, and the lookup of a path's last record.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fileflags.h"
#include "mtree.h"

namespace {

// Checks metadata log records in both directions: mtree_encode and format_record write escaped
// text, find_record_words looks up a path's last record, and format_record_words joins the words
// of a record to a path. The writers return a length, or -1 when the buffer is too small, and add
// no terminating NUL, so the length alone marks the end. The two helpers turn that into a string,
// with "<too long>" for a refusal, so that it shows up as a mismatch.
std::string encode(std::string_view text)
{
	char out[256];
	ptrdiff_t n = mtree_encode(text, out);
	return n < 0 ? "<too long>" : std::string(out, static_cast<size_t>(n));
}

std::string format(const log_record &r)
{
	char out[1024];
	ptrdiff_t n = format_record(r, out);
	return n < 0 ? "<too long>" : std::string(out, static_cast<size_t>(n));
}

TEST(MtreeEncode, EscapesWhatIsNotPlain)
{
	// An escape is a backslash and three octal digits: a space, 32, becomes \040. A closing
	// bracket stays plain although the opening one is escaped. The row with a NUL gives its
	// length, as the view would otherwise end there, and bytes from 0x80 up must be taken as
	// unsigned to give \200 to \377.
	struct row {
		std::string_view in, out;
	} rows[] = {
		{"usr/lib/libfoo.so.1", "usr/lib/libfoo.so.1"},
		{"a-b_c+d,e@f%g:h~i", "a-b_c+d,e@f%g:h~i"},
		{"my file", "my\\040file"},
		{"back\\slash", "back\\134slash"},
		{"#hash=eq", "\\043hash\\075eq"},
		{"*?[]", "\\052\\077\\133]"},
		{std::string_view("nl\n\t\0x", 6), "nl\\012\\011\\000x"},
		{"\x7f\x80\xe9\xff", "\\177\\200\\351\\377"},
		{"", ""},
	};
	for (const row &r : rows)
		EXPECT_EQ(encode(r.in), r.out) << r.in;
}

TEST(MtreeEncode, RefusesWhatDoesNotFit)
{
	char out[4];
	// An exact fit: four plain characters fill the four bytes.
	EXPECT_EQ(mtree_encode("abcd", out), 4);
	EXPECT_EQ(mtree_encode("abcde", out), -1);
	EXPECT_EQ(mtree_encode("a b", out), -1); // the escape needs four bytes
	EXPECT_EQ(mtree_encode(" ", out), 4);
}

TEST(MtreeRecord, EachType)
{
	log_record file{.path = "usr/bin/prog", .type = entry_type::file, .uname = "root", .gname = "wheel",
			.mode = 04755, .size = 12345};
	log_record full = file;
	full.flags = "schg,nodump";
	full.tags = "package=base x";
	full.digest_keyword = "sha256digest";
	full.digest = "00ff";
	// The empty path stands for the top directory and is written as "." alone; other paths get
	// "./" in front.
	log_record dir{.path = "", .type = entry_type::dir, .uname = "root", .gname = "wheel", .mode = 0755};
	log_record link{.path = "usr/lib/libfoo.so", .type = entry_type::link, .uname = "bin", .gname = "bin",
			.mode = 0644, .link = "libfoo so.1"};
	log_record zero{.path = "e", .type = entry_type::file, .uname = "u", .gname = "g", .mode = 0, .size = 0};
	// Without names the record falls back to uid= and gid=, and a gid of 0 is written like any
	// other number.
	log_record ids{.path = "n", .type = entry_type::dir, .uid = 4242, .gid = 0, .mode = 0700};

	// The mode has at least four octal digits: 04755 gives 4755, 0755 gives 0755 and 0 gives 0000.
	EXPECT_EQ(format(file), "./usr/bin/prog type=file uname=root gname=wheel mode=4755 size=12345\n");
	EXPECT_EQ(format(full), "./usr/bin/prog type=file uname=root gname=wheel mode=4755 size=12345"
				" flags=schg,nodump tags=package\\075base\\040x sha256digest=00ff\n");
	EXPECT_EQ(format(dir), ". type=dir uname=root gname=wheel mode=0755\n");
	// The link's mode is set but not written; its target is escaped like a path.
	EXPECT_EQ(format(link), "./usr/lib/libfoo.so type=link uname=bin gname=bin link=libfoo\\040so.1\n");
	// A size of 0 is still written for a file.
	EXPECT_EQ(format(zero), "./e type=file uname=u gname=g mode=0000 size=0\n");
	EXPECT_EQ(format(ids), "./n type=dir uid=4242 gid=0 mode=0700\n");
}

TEST(MtreeRecord, RefusesWhatDoesNotFit)
{
	log_record r{.path = "x", .type = entry_type::dir, .uname = "root", .gname = "root", .mode = 0755};
	std::string line = format(r);
	char out[64];
	// The line is 45 bytes long with its newline, which counts towards the fit; one byte less and
	// the record is refused.
	EXPECT_EQ(format_record(r, std::span<char>(out, line.size())), static_cast<ptrdiff_t>(line.size()));
	EXPECT_EQ(format_record(r, std::span<char>(out, line.size() - 1)), -1);

	// A path that needs escapes throughout stays within MTREE_RECORD_MAX
	// only up to its limit; beyond it the record is refused.
	static char big[MTREE_RECORD_MAX];
	// Each space takes four bytes when escaped, so this path alone uses up the buffer and leaves
	// nothing for "./" and the keywords.
	std::string huge(MTREE_RECORD_MAX / 4, ' ');
	r.path = huge;
	EXPECT_EQ(format_record(r, big), -1);
	// 64 spaces fewer free 256 bytes for the rest of the record. The path is then assigned again
	// so that the record sees the new length.
	huge.resize(MTREE_RECORD_MAX / 4 - 64);
	r.path = huge;
	EXPECT_GT(format_record(r, big), 0);
}

TEST(MtreeFlags, NamesOfTheWord)
{
	// A word without flags gives "none" rather than an empty text. In these rows the user flags
	// come before the system flags.
	struct row {
		unsigned long word;
		std::string_view names;
	} rows[] = {
		{0, "none"},
		{UF_NODUMP, "nodump"},
		{SF_IMMUTABLE | UF_NODUMP, "nodump,schg"},
		{UF_IMMUTABLE | UF_APPEND | SF_APPEND, "uchg,uappnd,sappnd"},
	};
	for (const row &r : rows) {
		char out[64];
		ptrdiff_t n = flags_to_names(r.word, out);
		ASSERT_GE(n, 0);
		EXPECT_EQ(std::string_view(out, static_cast<size_t>(n)), r.names);
	}
	char small[5];
	// "nodump" is six bytes, one more than the buffer holds.
	EXPECT_EQ(flags_to_names(UF_NODUMP, small), -1);
}

} // namespace

namespace {

TEST(MtreeRecord, FindsTheLastRecordOfAPath)
{
	char name[] = "/tmp/mtree.XXXXXX";
	int fd = mkstemp(name);
	ASSERT_GE(fd, 0);
	// The file lives on through its descriptor alone, so nothing is left behind if an assertion
	// ends the test early.
	unlink(name);
	// Each line but one is a near miss for "a b": an unescaped path, a longer path, a record
	// inside an overlong line, a record with no words, and a last line without its newline. The
	// overlong line exceeds MTREE_RECORD_MAX, and its tail must not be taken for the start of a
	// line. The answer is therefore the line with uname=last, although other lines for the path
	// follow it.
	std::string log = "./a b type=file uname=x\n"
			  "./a\\040b type=file uname=first\n"
			  "./a\\040bc type=file uname=longer\n" +
			  std::string(2 * MTREE_RECORD_MAX, 'z') + " ./a\\040b type=file uname=in-a-long-line\n" +
			  "./a\\040b type=file uname=last mode=0644\n"
			  "./a\\040b\n"
			  ". type=dir uname=root\n"
			  "./a\\040b type=file uname=cut-short";
	ASSERT_EQ(write(fd, log.data(), log.size()), static_cast<ssize_t>(log.size()));

	char out[256];
	// The write left the offset at the end of the file, and nothing here rewinds it: each search
	// has to cover the log from its start by itself.
	ptrdiff_t n = find_record_words(fd, "a b", out);
	// A negative result is raised to 0, as it would otherwise turn into an enormous length.
	EXPECT_EQ(std::string_view(out, static_cast<size_t>(std::max<ptrdiff_t>(n, 0))), " type=file uname=last mode=0644");
	n = find_record_words(fd, "", out);
	EXPECT_EQ(std::string_view(out, static_cast<size_t>(std::max<ptrdiff_t>(n, 0))), " type=dir uname=root");
	// The unescaped first line is the record of "./a", with a word "b".
	n = find_record_words(fd, "a", out);
	EXPECT_EQ(std::string_view(out, static_cast<size_t>(std::max<ptrdiff_t>(n, 0))), " b type=file uname=x");
	// A path without a record gives 0, not an error, even though "b" occurs as a word in the first
	// line.
	EXPECT_EQ(find_record_words(fd, "b", out), 0);

	close(fd);

	// A record built of a path and the words found.
	n = format_record_words("x/h l", " type=file uname=root", out);
	EXPECT_EQ(std::string_view(out, static_cast<size_t>(std::max<ptrdiff_t>(n, 0))),
		  "./x/h\\040l type=file uname=root\n");
	static char big[MTREE_RECORD_MAX];
	EXPECT_EQ(format_record_words(std::string(MTREE_RECORD_MAX, 'p'), " type=file", big), -1);
}

} // namespace
