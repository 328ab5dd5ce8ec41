// Login context of a user: setusercontext.
#pragma once

#include <pwd.h>
#include <sys/types.h>

/// A login-class record. Linux has no login classes; callers pass null.
typedef struct login_cap login_cap_t;

/// Parts of the login context that setusercontext sets.
inline constexpr unsigned int LOGIN_SETGROUP = 0x01; ///< supplementary groups, then the group id
inline constexpr unsigned int LOGIN_SETUSER = 0x02;  ///< the user id, for good
inline constexpr unsigned int LOGIN_SETUMASK = 0x04; ///< UMASK of the login definitions
inline constexpr unsigned int LOGIN_SETPATH = 0x08;  ///< ENV_PATH, or ENV_SUPATH for user id 0
inline constexpr unsigned int LOGIN_SETENV = 0x10;   ///< HOME, USER, LOGNAME, SHELL
inline constexpr unsigned int LOGIN_SETALL = 0x1f;

/// The login definitions that LOGIN_SETUMASK and LOGIN_SETPATH read
/// ("/etc/login.defs"). A file that is missing defines nothing.
extern const char *login_defs_path;

/// Gives the process the parts of pwd's login context that flags name, for
/// the user id uid: supplementary groups from the group database, then the
/// group id pw_gid (real, effective and saved), then uid likewise, each call
/// checked; afterwards the old user and group ids must not be regainable.
/// HOME, USER, LOGNAME and SHELL come from pwd; the umask and PATH from the
/// login definitions where they define them (a value "PATH=..." gives what
/// follows the '='). lc is ignored. 0 on success; -1 on any failure, the
/// process then being partly switched.
int setusercontext(login_cap_t *lc, const struct passwd *pwd, uid_t uid, unsigned int flags);

/// Looks key up in a file of login definitions ("KEY value" lines, '#'
/// comments, the value optionally in double quotes) and copies its value
/// into buf. True when the key is defined and its value fits.
bool login_defs_value(const char *file, const char *key, char *buf, size_t size);
