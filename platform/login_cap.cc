// setusercontext for Linux: groups and ids from the user database, a little
// of the environment, and the umask and PATH of /etc/login.defs.
#include "login_cap.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

const char *login_defs_path = "/etc/login.defs";

namespace {

// Long enough for a PATH value.
constexpr size_t DEFS_VALUE_MAX = 1024;

bool is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// After the switch to uid (not 0), tries to take back each old id. Success
// means the process kept the privilege to undo the switch: it is then
// running with an old id again, and the switch has failed.
bool user_ids_final(uid_t uid, const uid_t (&old)[3])
{
	uid_t r, e, s;
	if (getresuid(&r, &e, &s) == -1 || r != uid || e != uid || s != uid)
		return false;
	for (uid_t id : old)
		if (id != uid && setuid(id) == 0)
			return false;
	return true;
}

bool group_ids_final(gid_t gid, const gid_t (&old)[3])
{
	gid_t r, e, s;
	if (getresgid(&r, &e, &s) == -1 || r != gid || e != gid || s != gid)
		return false;
	for (gid_t id : old)
		if (id != gid && setgid(id) == 0)
			return false;
	return true;
}

// The groups and ids of the switch; false when a call fails or when the
// switch could be undone.
bool switch_ids(const struct passwd *pwd, uid_t uid, unsigned int flags)
{
	uid_t old_uids[3];
	gid_t old_gids[3];
	if (getresuid(&old_uids[0], &old_uids[1], &old_uids[2]) == -1 ||
	    getresgid(&old_gids[0], &old_gids[1], &old_gids[2]) == -1)
		return false;

	// The groups first: once the user id is gone, so is the right to set them.
	if (flags & LOGIN_SETGROUP) {
		if (initgroups(pwd->pw_name, pwd->pw_gid) == -1)
			return false;
		if (setresgid(pwd->pw_gid, pwd->pw_gid, pwd->pw_gid) == -1)
			return false;
	}
	if (flags & LOGIN_SETUSER) {
		if (setresuid(uid, uid, uid) == -1)
			return false;
		// A switch to root can always be undone, and need not be final.
		if (uid != 0) {
			if (!user_ids_final(uid, old_uids)) {
				errno = EPERM;
				return false;
			}
			if ((flags & LOGIN_SETGROUP) && !group_ids_final(pwd->pw_gid, old_gids)) {
				errno = EPERM;
				return false;
			}
		}
	}
	return true;
}

} // namespace

bool login_defs_value(const char *file, const char *key, char *buf, size_t size)
{
	FILE *fp = fopen(file, "re");
	if (fp == nullptr)
		return false;
	size_t key_len = strlen(key);
	bool found = false;
	char line[DEFS_VALUE_MAX + 256];
	while (!found && fgets(line, sizeof line, fp) != nullptr) {
		char *p = line;
		while (is_blank(*p))
			p++;
		if (strncmp(p, key, key_len) != 0 || !is_blank(p[key_len]) || p[key_len] == '\n')
			continue;
		p += key_len;
		while (is_blank(*p))
			p++;
		char *end;
		if (*p == '"') {
			end = strchr(++p, '"');
			if (end == nullptr)
				continue;
		} else {
			for (end = p; *end != '\0' && !is_blank(*end); end++)
				;
		}
		size_t len = static_cast<size_t>(end - p);
		if (len == 0 || len >= size)
			continue;
		memcpy(buf, p, len);
		buf[len] = '\0';
		found = true;
	}
	fclose(fp);
	return found;
}

int setusercontext(login_cap_t *, const struct passwd *pwd, uid_t uid, unsigned int flags)
{
	if (pwd == nullptr) {
		errno = EINVAL;
		return -1;
	}

	// Read before the switch, while the file is surely readable.
	char umask_value[DEFS_VALUE_MAX] = "";
	char path_value[DEFS_VALUE_MAX] = "";
	if (flags & LOGIN_SETUMASK)
		login_defs_value(login_defs_path, "UMASK", umask_value, sizeof umask_value);
	if (flags & LOGIN_SETPATH)
		login_defs_value(login_defs_path, uid == 0 ? "ENV_SUPATH" : "ENV_PATH", path_value,
				 sizeof path_value);

	if (!switch_ids(pwd, uid, flags))
		return -1;

	if (umask_value[0] != '\0') {
		char *end;
		unsigned long mask = strtoul(umask_value, &end, 8);
		if (*end == '\0' && mask <= 0777)
			umask(static_cast<mode_t>(mask));
	}
	if (path_value[0] != '\0') {
		const char *path = path_value;
		if (strncmp(path, "PATH=", 5) == 0)
			path += 5;
		if (setenv("PATH", path, 1) == -1)
			return -1;
	}
	if (flags & LOGIN_SETENV) {
		if (setenv("HOME", pwd->pw_dir, 1) == -1 || setenv("USER", pwd->pw_name, 1) == -1 ||
		    setenv("LOGNAME", pwd->pw_name, 1) == -1 || setenv("SHELL", pwd->pw_shell, 1) == -1)
			return -1;
	}
	return 0;
}
