# Sourced by the benchmarks that measure against Postfix: its test tools (smtp-source,
# smtp-sink), unpacked from Debian's package into build/postfix-tools and kept for later runs.
# The package is never installed and no service is started. Sets smtp_source, smtp_sink and
# postfix_libs (for LD_LIBRARY_PATH); calls the caller's fail() when it cannot.
tools=build/postfix-tools
if [[ ! -x $tools/root/usr/sbin/smtp-source || ! -x $tools/root/usr/sbin/smtp-sink ]]; then
  mkdir -p "$tools"
  (
    cd "$tools"
    compgen -G 'postfix_*.deb' >/dev/null || apt-get download postfix || { apt-get update && apt-get download postfix; }
    deb=$(ls -t postfix_*.deb | head -n1)
    rm -rf root.tmp && dpkg -x "$deb" root.tmp && rm -rf root && mv root.tmp root
  ) || fail "could not fetch and unpack the postfix package into $tools"
fi
smtp_source=$tools/root/usr/sbin/smtp-source
smtp_sink=$tools/root/usr/sbin/smtp-sink
postfix_libs=$PWD/$tools/root/usr/lib/postfix${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
