# Finds the worked examples in a text: README.md as it is, or a manual page
# as mandoc renders it. A worked example is a paragraph that begins with the
# words "Worked example", then the indented block after it, which holds no
# blank line. The paragraph says "as root" when the example needs root and
# may say "with files A and B of your own" for sources that the example does
# not make; lines of the block that begin with "#>" show what it prints.
#
# For each example N, writes into the directory dir: N.sh (the block, its
# indentation removed), N.want (what it prints, "#> " removed) and N.meta
# (line number, root or user, the files of one's own). Prints the line of a
# "Worked example" paragraph that no indented block follows.
#
#   awk -v dir=DIR -f worked_examples.awk FILE
function indent(s) { match(s, /^[ \t]*/); return RLENGTH }
# One line of the block: into N.sh, and into N.want when it shows output.
function block_line(s,    line) {
	line = substr(s, block_indent + 1)
	print line >(dir "/" n ".sh")
	if (line ~ /^[ \t]*#>/) {
		sub(/^[ \t]*#> ?/, "", line)
		print line >(dir "/" n ".want")
	}
}
function flush_block() {
	if (!in_block)
		return
	in_block = 0
	close(dir "/" n ".sh")
	close(dir "/" n ".want")
	close(dir "/" n ".meta")
}
{
	sub(/\r$/, "")
	if (in_block) {
		if ($0 ~ /^[ \t]*$/ || indent($0) <= para_indent) {
			flush_block()
		} else {
			block_line($0)
			next
		}
	}
	if (in_para) {
		if ($0 ~ /^[ \t]*$/) {
			in_para = 0
			waiting = 1
			next
		}
		para = para " " $0
		next
	}
	if (waiting) {
		waiting = 0
		if (indent($0) > para_indent && $0 !~ /^[ \t]*$/) {
			n++
			in_block = 1
			block_indent = indent($0)
			root = para ~ /as root/ ? "root" : "user"
			files = ""
			if (match(para, /with files .* of your own/)) {
				files = substr(para, RSTART + 11, RLENGTH - 11 - 12)
				gsub(/`/, "", files)
				gsub(/,|( and )/, " ", files)
			}
			printf "%d %s %s\n", para_line, root, files >(dir "/" n ".meta")
			printf "" >(dir "/" n ".want")
			block_line($0)
			next
		}
		print "line " para_line ": a \"Worked example\" paragraph without an indented block after it"
	}
	if ($0 ~ /^[ \t]*Worked example/) {
		in_para = 1
		para = $0
		para_line = NR
		para_indent = indent($0)
	}
}
END { flush_block() }
