// The stage's paths: the working directory and -D's directory, and the
// checks that what the run makes, logs or links to lies inside -D's
// directory, by the text before anything is touched and as the kernel
// reaches it where an entry is made.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "held.h"
#include "job.h"
#include "kernel_proc.h"
#include "paths.h"
#include "same_file.h"
#include "settings.h"
#include "split_path.h"
#include "stage_paths.h"
#include "targets.h"

namespace {

// The working directory, from which relative paths are made absolute.
void take_working_directory(staging &st)
{
	if (getcwd(st.cwd, sizeof st.cwd) == nullptr || st.cwd[0] != '/')
		err(EX_OSERR, "getcwd");
}

// A path that must lie inside -D's directory: refused with status 64
// before anything is touched when it does not.
void check_inside(const staging &st, const char *path)
{
	char normal[PATH_MAX];
	std::string_view rest;
	if (normalize_path(st.cwd, path, normal) < 0)
		errc(EX_OSERR, ENAMETOOLONG, "%s", path);
	if (!path_inside(st.destdir, normal, &rest))
		refuse_outside_stage(st, path, EX_USAGE);
}

// true when a ".." of path takes back a component that is a symbolic link:
// the kernel goes up from where the link leads, the text from the link's
// own directory, and the two name different files. The components taken
// back are looked at as the kernel reaches them, by the text before them.
bool dotdot_after_link(const char *path)
{
	size_t len = strlen(path);
	if (len >= PATH_MAX)
		return false; // refused by every call that takes it
	char buf[PATH_MAX];
	memcpy(buf, path, len + 1);
	uint16_t ends[PATH_MAX / 2]; // where each component not yet taken back ends
	int depth = 0;
	for (size_t i = 0; i < len;) {
		while (i < len && buf[i] == '/')
			i++;
		size_t start = i;
		while (i < len && buf[i] != '/')
			i++;
		std::string_view c(buf + start, i - start);
		if (c.empty() || c == ".")
			continue;
		if (c != "..") {
			ends[depth++] = static_cast<uint16_t>(i);
			continue;
		}
		if (depth == 0)
			continue; // above the start: the working directory has no links
		size_t end = ends[--depth];
		char saved = buf[end];
		buf[end] = '\0';
		struct stat sb;
		bool link = lstat(buf, &sb) == 0 && S_ISLNK(sb.st_mode);
		buf[end] = saved;
		if (link)
			return true;
	}
	return false;
}

// Whether path has a ".." component.
bool has_dotdot(std::string_view path)
{
	for (size_t at = 0; at < path.size();) {
		size_t end = std::min(path.find('/', at), path.size());
		if (path.substr(at, end - at) == "..")
			return true;
		at = end + 1;
	}
	return false;
}

// The directory held, reached by the text dir, must be the one that dir's
// lexically normal form names, where a ".." in dir was checked not to
// follow a link: a component before it that was swapped for a link since
// makes the two differ.
void check_held_dotdot(const staging &st, const char *dir, int held, const char *operand)
{
	char normal[PATH_MAX];
	if (held < 0 || !has_dotdot(dir))
		return;
	if (normalize_path(st.cwd, dir, normal) < 0)
		errc(EX_OSERR, ENAMETOOLONG, "%s", operand);
	if (!path_reaches(normal, held))
		errx(EX_USAGE, "%s: `..' follows a symbolic link", operand);
}

// Under -D: the directory dir (held open on held, else by its text), as
// the kernel resolves what of it exists, must lie inside -D's directory;
// operand names it in the message.
void check_resolved_inside(const staging &st, const run_held &run, const char *dir, int held, const char *operand)
{
	char at[PATH_MAX];
	std::string_view rest;
	if (place_in_stage(st, run, held, dir, at, &rest) == stage_place::outside)
		refuse_outside_stage(st, operand, EX_USAGE);
}

// Whether the directory that the normal path buf names (its directory, when
// in_dir) is the one held open on held.
bool text_leads_to(char (&buf)[PATH_MAX], int held, bool in_dir)
{
	char *cut = in_dir ? strrchr(buf, '/') : nullptr;
	char saved = '\0';
	if (cut != nullptr) {
		// The root's entries: keep the root's '/'.
		cut += cut == buf;
		saved = *cut;
		*cut = '\0';
	}
	bool same = path_reaches(buf, held);
	if (cut != nullptr)
		*cut = saved;
	return same;
}

// What the kernel reaches of an entry's path: what its text names (or
// what cannot be told), the path it reaches instead, a directory outside
// -D's directory, or a path too long to be worked out.
enum class reach : uint8_t { as_text, moved, outside, too_long };

// The normal path of the entry in the directory held (of the directory held
// itself, unless in_dir), as the kernel reaches it now, with the prefix of
// -D's directory as given: into buf, whose last component is the entry's.
// at gets the directory held as the kernel resolves it.
reach reached_path(const staging &st, const run_held &run, int held, bool in_dir, char (&buf)[PATH_MAX],
		   char (&at)[PATH_MAX])
{
	char out[PATH_MAX];
	std::string_view rest;
	stage_place place = place_in_stage(st, run, held, nullptr, at, &rest);
	if (place != stage_place::inside)
		return place == stage_place::outside ? reach::outside : reach::as_text;
	// -D's directory, the rest below it, the entry's name: joined by '/'
	// where neither side is the root.
	bool root = strcmp(st.destdir, "/") == 0;
	const char *sep = rest.empty() || root ? "" : "/";
	const char *leaf = in_dir ? strrchr(buf, '/') + 1 : "";
	const char *leaf_sep = !in_dir || (root && rest.empty()) ? "" : "/";
	int n = snprintf(out, sizeof out, "%s%s%.*s%s%s", st.destdir, sep, static_cast<int>(rest.size()), rest.data(),
			 leaf_sep, leaf);
	if (n < 0 || static_cast<size_t>(n) >= sizeof out)
		return reach::too_long;
	memcpy(buf, out, static_cast<size_t>(n) + 1);
	return reach::moved;
}

} // namespace

bool resolved_directory(int proc, const char *path, char (&out)[PATH_MAX])
{
	// Where all of it exists, one open resolves it as the walk would.
	std::string_view rest;
	int fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) {
		fd = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
		rest = path;
	}
	if (fd < 0)
		return false;
	char name[PATH_MAX];
	while (!rest.empty()) {
		while (!rest.empty() && rest[0] == '/')
			rest.remove_prefix(1);
		size_t n = std::min(rest.find('/'), rest.size());
		if (n == 0 || n >= sizeof name)
			break;
		memcpy(name, rest.data(), n);
		name[n] = '\0';
		int next = openat(fd, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (next < 0)
			break;
		close(fd);
		fd = next;
		rest.remove_prefix(n);
	}
	char real[PATH_MAX];
	bool known = resolved_held_directory(proc, fd, real);
	close(fd);
	return known && normalize_path(real, rest, out) >= 0;
}

bool resolved_held_directory(int proc, int fd, char (&out)[PATH_MAX])
{
	if (proc < 0)
		return false;
	char entry[32];
	proc_fd_entry(fd, entry);
	ssize_t len = readlinkat(proc, entry, out, sizeof out - 1);
	if (len <= 0 || out[0] != '/')
		return false;
	out[len] = '\0';
	return true;
}

void prepare_stage_paths(install_settings &s, run_held &held)
{
	staging &st = s.stage;
	bool path_links = st.path_links();
	if (st.destdir_name == nullptr && st.log_name == nullptr && !path_links)
		return;
	held.kernel_proc = open_kernel_proc();
	take_working_directory(st);
	// What is logged, contained or linked to is worked out from the text:
	// it must be what the kernel makes of the operand.
	for (int i = 0; i < s.noperands; i++)
		if (dotdot_after_link(s.operands[i]))
			errx(EX_USAGE, "%s: `..' follows a symbolic link", s.operands[i]);
	if (st.destdir_name == nullptr)
		return;
	if (normalize_path(st.cwd, st.destdir_name, st.destdir) < 0)
		errc(EX_OSERR, ENAMETOOLONG, "%s", st.destdir_name);
	if (!resolved_directory(held.kernel_proc, st.destdir, held.destdir_resolved))
		held.destdir_resolved[0] = '\0';
	// Whatever is logged or linked to must lie inside: the directory
	// operands, the target (a directory holds its files' targets), and the
	// sources of the links that hold paths.
	if (s.directory_mode) {
		for (int i = 0; i < s.noperands; i++)
			check_inside(st, s.operands[i]);
	} else {
		check_inside(st, s.operands[s.noperands - 1]);
		for (int i = 0; path_links && i < s.noperands - 1; i++)
			check_inside(st, s.operands[i]);
	}
}

void check_entries(const install_settings &s, const run_held &run, bool into_directory, const target_dir &held)
{
	const staging &st = s.stage;
	const char *last = s.operands[s.noperands - 1];
	if (!s.directory_mode && (st.log_name != nullptr || st.destdir_name != nullptr || st.path_links())) {
		// The text of the directory held: the last operand, or its directory.
		path_buffer dir;
		int n = snprintf(dir, sizeof dir, "%s", last);
		if (n >= 0 && static_cast<size_t>(n) < sizeof dir && (into_directory || directory_of(last, dir)))
			check_held_dotdot(st, dir, held.fd, last);
	}
	if (st.log_name == nullptr && st.destdir_name == nullptr)
		return;
	int entries = s.directory_mode ? s.noperands : into_directory ? s.noperands - 1 : 1;
	for (int i = 0; i < entries; i++) {
		const char *operand = s.directory_mode ? s.operands[i] : last;
		// The entry's path, and the directory that holds it.
		path_buffer path, dir;
		if (into_directory) {
			const char *source = s.operands[i];
			const char *name = source + split_path(source).head.size();
			int n = snprintf(path, sizeof path, "%s/%s", last, name);
			if (n < 0 || static_cast<size_t>(n) >= sizeof path)
				errc(EX_OSERR, ENAMETOOLONG, "%s/%s", last, name);
			snprintf(dir, sizeof dir, "%s", last);
		} else {
			snprintf(path, sizeof path, "%s", operand);
			std::string_view d = s.directory_mode ? std::string_view(operand) : split_path(operand).dir();
			snprintf(dir, sizeof dir, "%.*s", static_cast<int>(d.size()), d.data());
		}
		char normal[PATH_MAX];
		if (st.log_name != nullptr && normalize_path(st.cwd, path, normal) < 0)
			errc(EX_OSERR, ENAMETOOLONG, "%s", path);
		if (st.destdir_name != nullptr)
			check_resolved_inside(st, run, dir, s.directory_mode ? -1 : held.fd, operand);
	}
}

stage_place place_in_stage(const staging &st, const run_held &held, int fd, const char *path, char (&at)[PATH_MAX],
			   std::string_view *rest)
{
	// Without -D the stage is the root, which every absolute path is in.
	const char *stage = st.destdir_name != nullptr ? held.destdir_resolved : "/";
	if (stage[0] == '\0')
		return stage_place::unknown;
	bool reached = fd >= 0 ? resolved_held_directory(held.kernel_proc, fd, at) : resolved_directory(held.kernel_proc, path, at);
	if (!reached)
		return stage_place::unknown;
	return path_inside(stage, at, rest) ? stage_place::inside : stage_place::outside;
}

void check_made_inside_stage(const staging &st, const run_held &held, int at, const char *name,
			     const char *operand)
{
	char dir[PATH_MAX], entry[PATH_MAX];
	std::string_view rest;
	const char *stage = held.destdir_resolved;
	if (st.destdir_name == nullptr || stage[0] == '\0')
		return;
	if (at != AT_FDCWD && !resolved_held_directory(held.kernel_proc, at, dir))
		return; // where /proc cannot tell, the text was checked
	if (normalize_path(at == AT_FDCWD ? st.cwd : dir, name, entry) < 0)
		errc(EX_OSERR, ENAMETOOLONG, "%s", operand);
	bool parent_of_stage = name[0] != '\0' && path_inside(entry, stage, &rest);
	if (!parent_of_stage && !path_inside(stage, entry, &rest))
		refuse_outside_stage(st, operand, EX_USAGE);
}

void refuse_outside_stage(const staging &st, const char *path, int status, const char *removed)
{
	if (removed == nullptr)
		errx(status, "%s: not inside the destination directory %s", path, st.destdir_name);
	errx(status, "%s: not inside the destination directory %s; removed %s", path, st.destdir_name, removed);
}

bool entry_in_stage(const staging &st, const run_held &run, const char *path, int held, bool in_dir,
		    char (&buf)[PATH_MAX], std::string_view *rest, job *made)
{
	char at[PATH_MAX];
	reach r = reach::too_long;
	const char *named = path;
	if (normalize_path(st.cwd, path, buf) >= 0) {
		named = buf;
		r = held >= 0 && !text_leads_to(buf, held, in_dir) ? reached_path(st, run, held, in_dir, buf, at)
								   : reach::as_text;
	}
	if (r == reach::as_text || r == reach::moved)
		return path_inside(st.destdir, buf, rest);
	// Refused: what the job made (the entry, or the temporary that was to
	// replace it) is removed through the directory held, where it is, and
	// a directory outside is named with what was removed in it.
	char removed[PATH_MAX + NAME_MAX + 2];
	bool owned = r == reach::outside && made != nullptr && made->owns_entry();
	if (owned)
		snprintf(removed, sizeof removed, "%s%s%s", at, in_dir && strcmp(at, "/") != 0 ? "/" : "",
			 in_dir ? made->written_name() : "");
	if (made != nullptr)
		remove_made(*made);
	if (r == reach::outside)
		refuse_outside_stage(st, buf, EX_OSERR, owned ? removed : nullptr);
	errc(EX_OSERR, ENAMETOOLONG, "%s", named);
}
