# Quillmere headless in a small image: no GTK, WebKit or X libraries, only what the program links.
#   podman build -t quillmere -f Containerfile .      (or docker build)
#   podman run --rm -p 127.0.0.1:8025:8025 -p 127.0.0.1:1025:1025 -v quillmere:/data quillmere
# The page is built with Node.js 20 or later, newer than Debian 12's, so the build stage starts
# from Node's image of Debian 12 (debian:bookworm-slim with Node.js added); the program itself is
# built with Debian's compiler and libraries, as scripts/bootstrap does on any Debian 12 machine.
FROM docker.io/library/node:22-bookworm-slim AS build
WORKDIR /src
COPY . .
RUN rm -rf build ui/node_modules \
 && scripts/bootstrap --headless-only \
 && strip --strip-unneeded -o /quillmere build/quillmere

FROM docker.io/library/debian:bookworm-slim
# The libraries the headless program links (ldd build/quillmere), nothing else.
RUN apt-get update \
 && apt-get install -y --no-install-recommends libsqlite3-0 libgmime-3.0-0 libre2-9 libgumbo1 \
      libcurl4 libsodium23 libspdlog1.10 libfmt9 libuuid1 ca-certificates \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --system --home-dir /data --shell /usr/sbin/nologin quillmere \
 && install -d -o quillmere -g quillmere -m 0700 /data
COPY --from=build /quillmere /usr/bin/quillmere
USER quillmere
VOLUME /data
EXPOSE 1025 8025
# Off loopback the HTTP API asks for a bearer token: QUILLMERE_API_TOKEN when given (16 or more
# printable characters), else one made up and printed at start.
ENTRYPOINT ["/bin/sh", "-c", "exec quillmere --headless --data-dir /data --http 0.0.0.0:8025 --smtp 0.0.0.0:1025 ${QUILLMERE_API_TOKEN:+--api-token \"$QUILLMERE_API_TOKEN\"} \"$@\"", "quillmere"]
