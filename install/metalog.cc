// The log of -L: paths made absolute, normal and relative to -D's
// directory, owner and group names from the database in use, and one
// record a line.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "job.h"
#include "metalog.h"
#include "mtree.h"
#include "paths.h"
#include "same_file.h"
#include "text.h"

namespace {

// The last names looked up by id: a run installs many files of one owner,
// and the database is not read again for each.
struct cached_name {
	db_file kind;
	uint32_t id;
	char name[DB_NAME_MAX];
};
constexpr int CACHED_NAMES = 4;
cached_name cache[CACHED_NAMES];
int cached;

// The name of id in the database in use (the image's files under -N), or
// "" when it has none.
const char *name_of(const staging &st, db_file kind, uint32_t id)
{
	for (int i = 0; i < cached; i++)
		if (cache[i].kind == kind && cache[i].id == id)
			return cache[i].name;
	cached_name &c = cache[cached < CACHED_NAMES ? cached++ : 0];
	c.kind = kind;
	c.id = id;
	c.name[0] = '\0';
	if (st.dbdir != nullptr) {
		if (db_find_id(kind == db_file::group ? st.group_fd : st.passwd_fd, kind, id, c.name) == db_result::failed)
			err(EX_OSERR, "%s/%s", st.dbdir, kind == db_file::group ? "group" : "passwd");
	} else if (kind == db_file::group) {
		struct group *gr = getgrgid(id);
		if (gr != nullptr)
			snprintf(c.name, sizeof c.name, "%s", gr->gr_name);
	} else {
		struct passwd *pw = getpwuid(id);
		if (pw != nullptr)
			snprintf(c.name, sizeof c.name, "%s", pw->pw_name);
	}
	return c.name;
}

// A failure with status 71 and the error text: through the failure path of
// the job whose entry is logged (made, when not null), which removes it.
[[noreturn]] __attribute__((format(printf, 2, 3))) void fail_made(job *made, const char *fmt, ...)
{
	int code = errno;
	va_list ap;
	va_start(ap, fmt);
	if (made != nullptr) {
		char text[PATH_MAX + 64];
		vsnprintf(text, sizeof text, fmt, ap);
		errno = code;
		fail(*made, EX_OSERR, "%s", text);
	}
	verrc(EX_OSERR, code, fmt, ap);
}

// Owner and group of the record: those of -o and -g, else the file's.
void set_owner(const install_settings &s, log_record &r, uint32_t file_uid, uint32_t file_gid)
{
	const staging &st = s.stage;
	r.uid = s.uid != ID_NOT_GIVEN ? s.uid : file_uid;
	if (st.uname[0] != '\0')
		r.uname = st.uname;
	else
		r.uname = s.uid != ID_NOT_GIVEN ? "" : name_of(st, db_file::passwd, r.uid);
	r.gid = s.gid != ID_NOT_GIVEN ? s.gid : file_gid;
	if (st.gname[0] != '\0')
		r.gname = st.gname;
	else
		r.gname = s.gid != ID_NOT_GIVEN ? "" : name_of(st, db_file::group, r.gid);
	r.with_ids = st.dbdir != nullptr;
}

// The owner and group of a file as they are: its ids, with their names.
void set_file_owner(const staging &st, log_record &r, const file_status &sb)
{
	r.uid = sb.st_uid;
	r.gid = sb.st_gid;
	r.uname = name_of(st, db_file::passwd, sb.st_uid);
	r.gname = name_of(st, db_file::group, sb.st_gid);
	r.with_ids = st.dbdir != nullptr;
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

// The entry that made (when not null) made at buf, in the directory that
// the kernel reaches at at, lies outside -D's directory: it is removed
// through the directory held, where it is, and the run ends, saying so.
[[noreturn]] void refuse_outside(const staging &st, job *made, const char *buf, const char *at, bool in_dir)
{
	if (made == nullptr || !made->owns_entry())
		errx(EX_OSERR, "%s: not inside the destination directory %s", buf, st.destdir_name);
	const char *leaf = in_dir ? strrchr(buf, '/') + 1 : "";
	failx(*made, EX_OSERR, "%s: not inside the destination directory %s; removed %s%s%s", buf, st.destdir_name,
	      at, in_dir && strcmp(at, "/") != 0 ? "/" : "", leaf);
}

// The normal path of the entry in the directory held (of the directory held
// itself, unless in_dir), as the kernel reaches it now, with the prefix of
// -D's directory as given: into buf, whose last component is the entry's.
// Unchanged where /proc cannot tell.
void reached_path(const staging &st, int held, bool in_dir, char (&buf)[PATH_MAX], job *made)
{
	char stage[PATH_MAX], at[PATH_MAX], out[PATH_MAX];
	std::string_view rest;
	if (!resolved_held_directory(held, at) || !resolved_directory(st.destdir, stage))
		return;
	if (!path_inside(stage, at, &rest))
		refuse_outside(st, made, buf, at, in_dir);
	// -D's directory, the rest below it, the entry's name: joined by '/'
	// where neither side is the root.
	bool root = strcmp(st.destdir, "/") == 0;
	const char *sep = rest.empty() || root ? "" : "/";
	const char *leaf = in_dir ? strrchr(buf, '/') + 1 : "";
	const char *leaf_sep = !in_dir || (root && rest.empty()) ? "" : "/";
	int n = snprintf(out, sizeof out, "%s%s%.*s%s%s", st.destdir, sep, static_cast<int>(rest.size()), rest.data(),
			 leaf_sep, leaf);
	if (n < 0 || static_cast<size_t>(n) >= sizeof out)
		errc(EX_OSERR, ENAMETOOLONG, "%s", buf);
	memcpy(buf, out, static_cast<size_t>(n) + 1);
}

// The path as the log has it, inside -D's directory, into rest (pointing
// into buf). false when it lies outside. held, when not -1, is what the
// entry was made through: its directory (in_dir), or the directory itself.
// When the text no longer leads there (another user swapped a directory on
// the way since), the path is the one that the kernel reaches it by. made:
// the job of the entry, when there is one, whose entry a failure removes.
bool entry_path(const staging &st, const char *path, int held, bool in_dir, char (&buf)[PATH_MAX],
		std::string_view *rest, job *made = nullptr)
{
	if (normalize_path(st.cwd, path, buf) < 0) {
		errno = ENAMETOOLONG;
		fail_made(made, "%s", path);
	}
	if (held >= 0 && !text_leads_to(buf, held, in_dir))
		reached_path(st, held, in_dir, buf, made);
	return path_inside(st.destdir, buf, rest);
}

void append(const staging &st, const log_record &r, job *made = nullptr)
{
	if (append_record(st.log_fd, r) < 0)
		fail_made(made, "%s", st.log_name);
}

} // namespace

void log_file(job &j)
{
	const install_settings &s = j.s;
	char buf[PATH_MAX];
	char flags[128];
	log_record r{};

	if (!entry_path(s.stage, j.target, j.dir, true, buf, &r.path, &j))
		return;
	r.type = entry_type::file;
	set_owner(s, r, j.fd_sb->st_uid, j.fd_sb->st_gid);
	r.mode = s.mode;
	r.size = j.fd_sb->st_size;
	if (s.set_flags) {
		ptrdiff_t n = flags_to_names(s.file_flags, flags);
		r.flags = std::string_view(flags, static_cast<size_t>(n));
	}
	r.tags = s.stage.tags != nullptr ? s.stage.tags : "";
	if (s.stage.digest != digest_kind::none) {
		r.digest_keyword = digest_keyword(s.stage.digest);
		r.digest = j.digest_hex;
	}
	append(s.stage, r, &j);
}

void log_symbolic_link(const install_settings &s, const char *target, int dir, const char *contents,
		       const file_status &link, job *made)
{
	char buf[PATH_MAX];
	log_record r{};
	if (!entry_path(s.stage, target, dir, true, buf, &r.path, made))
		return;
	r.type = entry_type::link;
	set_owner(s, r, link.st_uid, link.st_gid);
	r.tags = s.stage.tags != nullptr ? s.stage.tags : "";
	r.link = contents;
	append(s.stage, r, made);
}

void log_hard_link(const install_settings &s, const char *source, int from_fd, const file_status &from,
		   const char *target, int dir, job *made)
{
	const staging &st = s.stage;
	char buf[PATH_MAX], source_buf[PATH_MAX];
	std::string_view path, source_path;
	if (!entry_path(st, target, dir, true, buf, &path, made))
		return;

	// The source's own record, when this log has one: the archiver then
	// stores both names with the attributes logged for the source.
	char words[MTREE_RECORD_MAX];
	if (entry_path(st, source, -1, true, source_buf, &source_path)) {
		ptrdiff_t n = find_record_words(st.log_fd, source_path, words);
		if (n > 0 && text_begins(std::string_view(words, static_cast<size_t>(n)), " type=file ")) {
			if (append_record_words(st.log_fd, path, std::string_view(words, static_cast<size_t>(n))) < 0)
				fail_made(made, "%s", st.log_name);
			return;
		}
	}

	log_record r{};
	r.path = path;
	r.type = entry_type::file;
	set_file_owner(st, r, from);
	r.mode = from.st_mode & 07777;
	r.size = from.st_size;
	r.tags = st.tags != nullptr ? st.tags : "";
	char hex[DIGEST_HEX_MAX];
	if (st.digest != digest_kind::none) {
		digest_state d;
		digest_begin(&d, st.digest);
		if (!digest_file(&d, from_fd))
			fail_made(made, "%s", source);
		digest_end(&d, hex);
		r.digest_keyword = digest_keyword(st.digest);
		r.digest = hex;
	}
	append(st, r, made);
}

void log_directory(const install_settings &s, const char *path, int fd, const file_status &sb, bool operand)
{
	char buf[PATH_MAX];
	log_record r{};
	if (!entry_path(s.stage, path, fd, false, buf, &r.path))
		return;
	r.type = entry_type::dir;
	if (operand) {
		set_owner(s, r, sb.st_uid, sb.st_gid);
		r.mode = s.mode;
	} else {
		set_file_owner(s.stage, r, sb);
		r.mode = sb.st_mode & 07777;
	}
	r.tags = s.stage.tags != nullptr ? s.stage.tags : "";
	append(s.stage, r);
}

bool digest_file(digest_state *digest, int fd)
{
	char buf[IO_CHUNK_SIZE];
	for (off_t at = 0;;) {
		ssize_t n = pread(fd, buf, sizeof buf, at);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		if (n == 0)
			return true;
		digest_update(digest, buf, static_cast<size_t>(n));
		at += n;
	}
}
