// The lines that install --help prints behind the usage text.
#include <string_view>

#include "install.h"

namespace {

constexpr std::string_view OPTIONS =
	"  -B suffix  keep the replaced file under its name and suffix (implies -b)\n"
	"  -b         keep the replaced file under its name and .old\n"
	"  -C         leave a target that holds the same contents alone\n"
	"  -c         accepted and ignored\n"
	"  -D destdir log paths inside destdir, which -L and -l a, r remove\n"
	"  -d         create each directory, with its missing parents\n"
	"  -f flags   set exactly these file flags, a comma-separated list\n"
	"  -g group   group of what is installed, by name or number\n"
	"  -h digest  log none, md5, sha1, sha256 or sha512 of each file\n"
	"  -L file    append a line per file, link and directory to file\n"
	"  -l flags   install a link: h hard, s symbolic, a absolute, r relative,\n"
	"             m hard where possible, else symbolic (absolute, or with r\n"
	"             relative)\n"
	"  -M         never map files into memory\n"
	"  -m mode    mode of what is installed, octal or symbolic (default 0755)\n"
	"  -N dbdir   names from dbdir/passwd and dbdir/group, not this machine's\n"
	"  -o owner   owner of what is installed, by name or number\n"
	"  -p         keep the source's access and modification times (implies -C)\n"
	"  -S         replace the target safely, through a temporary file beside it\n"
	"  -s         strip each installed file (with $STRIPBIN, else strip)\n"
	"  -T tags    log tags=tags on each line\n"
	"  -U         set no owner, group or flags, only log them\n"
	"  -v         name each file installed and each directory made\n"
	"  --help     print this help and exit\n"
	"  --version  print the program's name and version and exit\n";

} // namespace

std::string_view option_lines()
{
	return OPTIONS;
}
