// Fuzz target of the operand checks of eraseblk: the input, split at NUL
// bytes, is the argument vector (argv[0] included). Each argument and the
// vector itself get an allocation of their exact size, so that a read past
// an argument's end or at argv[argc] is caught. The result is checked
// against the rules as stated: command word, count, whole numbers, and the
// block rule of the size.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.h"
#include "operands.h"

namespace {

constexpr int MAX_ARGS = 12;

bool whole_number(const char *text, long *value)
{
	char *end;
	errno = 0;
	*value = strtol(text, &end, 0);
	return *end == '\0';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char *args[MAX_ARGS + 1];
	int argc = 0;
	size_t start = 0;
	while (start < size && argc <= MAX_ARGS) {
		const void *nul = memchr(data + start, '\0', size - start);
		size_t end = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
		char *a = static_cast<char *>(malloc(end - start + 1));
		if (end > start)
			memcpy(a, data + start, end - start);
		a[end - start] = '\0';
		args[argc++] = a;
		start = end + 1;
	}
	if (argc > MAX_ARGS) {
		for (int i = 0; i < argc; i++)
			free(args[i]);
		return 0;
	}
	char **argv = static_cast<char **>(calloc(argc > 0 ? argc : 1, sizeof(char *)));
	memcpy(argv, args, argc * sizeof(char *));

	erase_range range{-1, 12345};
	operand_result r = check_operands(argc, argv, &range);

	bool usage = argc < 3 || strcmp(argv[2], "erase") != 0 || argc != 5;
	long offset = 0, count = 0;
	if (usage) {
		FUZZ_CHECK(r == operand_result::usage);
	} else if (!whole_number(argv[3], &offset)) {
		FUZZ_CHECK(r == operand_result::bad_offset);
	} else if (!whole_number(argv[4], &count)) {
		FUZZ_CHECK(r == operand_result::bad_size);
	} else {
		FUZZ_CHECK(r == operand_result::ok);
		uint64_t bytes = static_cast<uint64_t>(count);
		if (bytes <= ERASE_BLOCK_LIMIT)
			bytes *= ERASE_BLOCK_SIZE;
		FUZZ_CHECK(range.offset == offset);
		FUZZ_CHECK(range.size == bytes);
	}
	if (r != operand_result::ok)
		FUZZ_CHECK(range.offset == -1 && range.size == 12345);

	for (int i = 0; i < argc; i++)
		free(argv[i]);
	free(argv);
	return 0;
}
