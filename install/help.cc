// The lines that install --help prints behind the usage text.
#include <string_view>

#include "usage.h"

namespace {

// Adjacent literals join into one string, so each row carries its own \n; without it two rows
// would print as one. The view takes its length up to the first NUL, so a \0 inside the text would
// cut off the rest. Descriptions start after 27 characters: "  -B, --suffix=suffix" is 21 and gets
// 6 spaces, while "  -p, --preserve-timestamps" fills all 27, so its description moves to the next
// row. Two rows are shorter than the behaviour: a file kept under -C still gets the requested
// owner and mode from finish_attributes, and -S uses a temporary file only where a target already
// exists, since check_operands sends a new file by the direct route.
constexpr std::string_view OPTIONS =
	"  -B, --suffix=suffix      keep the replaced file under its name and suffix\n"
	"                           (implies -b)\n"
	"  -b                       keep the replaced file under its name and .old\n"
	"      --backup[=control]   keep it: none or off, not at all; simple or never,\n"
	"                           as -b; numbered or t, as name.~N~; existing or nil,\n"
	"                           numbered where such backups are, else as -b\n"
	"  -C, --compare            leave a target that holds the same contents alone\n"
	"  -c                       accepted and ignored\n"
	"  -D                       create the missing directories of each target\n"
	"  -D destdir               with -h, -L, -l, -N or -U: as --destdir\n"
	"      --destdir=destdir    log paths inside destdir, which -L and -l a, r remove\n"
	"  -d, --directory          create each directory, with its missing parents\n"
	"  -f, --flags=flags        set exactly these file flags, a comma-separated list\n"
	"  -g, --group=group        group of what is installed, by name or number\n"
	"  -h, --digest=digest      log none, md5, sha1, sha256 or sha512 of each file\n"
	"  -L, --log=file           append a line per file, link and directory to file\n"
	"  -l, --link=flags         install a link: h hard, s symbolic, a absolute,\n"
	"                           r relative, m hard where possible, else symbolic\n"
	"                           (absolute, or with r relative)\n"
	"  -M, --no-mmap            never map files into memory\n"
	"  -m, --mode=mode          mode of what is installed, octal or symbolic\n"
	"                           (default 0755)\n"
	"  -N, --userdb=dbdir       names from dbdir/passwd and dbdir/group, not this\n"
	"                           machine's\n"
	"  -o, --owner=owner        owner of what is installed, by name or number\n"
	"  -p, --preserve-timestamps\n"
	"                           keep the source's access and modification times\n"
	"                           (implies -C)\n"
	"  -S, --safe               replace the target safely, through a temporary file\n"
	"                           beside it\n"
	"  -s, --strip              strip each installed file (with $STRIPBIN, else\n"
	"                           strip)\n"
	"      --strip-program=program\n"
	"                           the strip program of -s, before $STRIPBIN\n"
	"  -T, --no-target-directory\n"
	"                           the second of two operands is the target, also\n"
	"                           where it is a directory (refused then)\n"
	"  -T tags                  with -h, -L, -l, -N or -U: as --tags\n"
	"      --tags=tags          log tags=tags on each line\n"
	"  -t, --target-directory=directory\n"
	"                           install every operand into directory\n"
	"  -U, --unprivileged       set no owner, group or flags, only log them\n"
	"  -v, --verbose            name each file installed and each directory made\n"
	"  -Z, --context[=context], --preserve-context\n"
	"                           accepted where SELinux is not enabled, else refused\n"
	"      --help               print this help and exit\n"
	"      --version            print the program's name and version and exit\n"
	"\n"
	"A long option may be shortened to a prefix that names no other; its value\n"
	"follows after = or, where one is required, as the next argument. Where this\n"
	"install differs from the usual Linux one: install(1), COMPATIBILITY.\n";

} // namespace

// OPTIONS is local to this file through the unnamed namespace, so other files reach the text only
// by this call. The text already ends in a newline, and a caller that prints it must use the
// view's size.
std::string_view option_lines()
{
	// Copies only a pointer and a length. The characters are a string literal with static storage,
	// so the result stays valid until the process ends and must not be freed.
	return OPTIONS;
}
