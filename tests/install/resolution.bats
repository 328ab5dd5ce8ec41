#!/usr/bin/env bats
# Paths that install works out as text (link contents, the log's paths, the
# -D containment) name what the kernel makes: a `..' after a symbolic link is
# refused, and under -D the existing directories of a target are resolved
# through the kernel and must lie inside the stage.

bats_require_minimum_version 1.5.0

load ../lib/common
load ../lib/second_user

setup() {
	common_setup
	printf 'src\n' >src
}

teardown() {
	second_user_remove
	common_teardown
}

@test "-l a, r, m: a \`..' after a symbolic link in an operand is refused, the target keeps its file" {
	mkdir -p far/other
	ln -s far/other lnk
	printf 'far\n' >far/t
	mkdir d
	# Rows: options and operands | the operand named
	refused() {
		printf 'only name\n' >t
		printf 'only name\n' >d/t
		# shellcheck disable=SC2086
		run --separate-stderr "$INSTALL" $1
		[ "$status" -eq 64 ]
		[ "$stderr" = "install: $2: \`..' follows a symbolic link" ]
		[ ! -L t ] && [ "$(cat t)" = "only name" ] && [ "$(cat d/t)" = "only name" ]
	}
	each_row refused <<-'EOF'
		-l a lnk/../t t|lnk/../t
		-l r lnk/../t t|lnk/../t
		-l m lnk/../t t|lnk/../t
		-l rm lnk/../t t|lnk/../t
		-l r d/t lnk/../d|lnk/../d
		-l a lnk/../d/t d|lnk/../d/t
		-L log src lnk/../t|lnk/../t
	EOF
	[ ! -e log ]
	# A `..' after a directory that is no link is what it says.
	mkdir real
	"$INSTALL" -l r src real/../r
	[ "$(readlink r)" = src ]
}

@test "-D: a \`..' after a link, or a link inside the stage that leads out of it, is refused; one that stays inside is followed" {
	second_user_create
	mkdir stage outside stage/usr stage/usr/lib
	chmod a+rx .
	chown "$OTHER" stage
	# Another user who can write the stage plants the links.
	as_other ln -s ../outside stage/lnk
	as_other ln -s usr/lib stage/lib
	# Rows: options and operands | status | message
	refused() {
		# shellcheck disable=SC2086
		run --separate-stderr "$INSTALL" -D stage -L METALOG $1
		[ "$status" -eq "$2" ]
		[ "$stderr" = "install: $3" ]
		[ -z "$(ls -A outside)" ]
		[ ! -e METALOG ] && [ ! -e made ] && [ ! -e f ]
	}
	each_row refused <<-'EOF'
		-m 4755 src stage/lnk/../f|64|stage/lnk/../f: `..' follows a symbolic link
		-d stage/lnk/../made|64|stage/lnk/../made: `..' follows a symbolic link
		-m 4755 src stage/lnk/f|64|stage/lnk/f: not inside the destination directory stage
		-d stage/lnk/sub|64|stage/lnk/sub: not inside the destination directory stage
		-l r stage/usr stage/lnk|64|stage/lnk: not inside the destination directory stage
	EOF
	# A merged directory: the link leads inside the stage.
	"$INSTALL" -D stage -L METALOG -m 644 src stage/lib/x
	[ "$(cat stage/usr/lib/x)" = src ]
	[ "$(cut -d' ' -f1 METALOG)" = ./lib/x ]
}

@test "-D or -L with -C: an old target that is a link is replaced by the file, never kept through the link" {
	second_user_create
	mkdir stage outside
	chmod a+rx .
	chown "$OTHER" stage
	printf 'src\n' >outside/f
	chmod 644 outside/f
	# Rows: options (the equal contents kept, with -s the stripped ones)
	replaced() {
		rm -f stage/lnk METALOG
		# Another user who can write the stage plants a link to a file
		# outside it that holds the contents.
		as_other ln -s ../outside/f stage/lnk
		# shellcheck disable=SC2086
		STRIPBIN=true run --separate-stderr "$INSTALL" $1 -C -m 4755 src stage/lnk
		[ "$status" -eq 0 ]
		[ "$(stat -c '%a %u' outside/f)" = "644 0" ]
		[ ! -L stage/lnk ] && [ "$(stat -c %a stage/lnk)" = 4755 ] && [ "$(cat stage/lnk)" = src ]
	}
	each_row replaced <<-'EOF2'
		-D stage -L METALOG
		--destdir=stage
		-L METALOG
		-D stage -L METALOG -s
	EOF2
	[ "$(cut -d' ' -f1,2 METALOG)" = "./lnk type=file" ]
}

@test "-l r: the contents are taken from the target's directory as the kernel reaches it" {
	mkdir -p stage/usr/lib x/y
	ln -s usr/lib stage/lib
	ln -s x/y L
	printf 'so\n' >stage/usr/lib/libx.so
	# A merged directory inside the stage, and a link to a deeper one outside any.
	"$INSTALL" -D stage -L METALOG -l r stage/usr/lib/libx.so stage/lib/liby.so
	[ "$(readlink stage/usr/lib/liby.so)" = libx.so ]
	# The log names the running user and group: no -o or -g was given.
	[ "$(cat METALOG)" = "./lib/liby.so type=link uname=$(id -un) gname=$(id -gn) link=libx.so" ]
	"$INSTALL" -l r src L/src
	[ "$(readlink x/y/src)" = ../../src ]
	[ "$(cat L/src)" = src ]
}
