# The two commands of the README. Both set up a fresh Debian 12 machine on their own.
.PHONY: run test build

run:
	scripts/bootstrap
	build/quillmere $(ARGS)

test:
	scripts/bootstrap --sanitize
	scripts/test

build:
	scripts/bootstrap
