#!/usr/bin/env bash
# Makes one release package from the build tree BUILD: stages what the
# build installs for it, packs that with the tool that gives every entry a
# fixed owner, order, time and mode, and writes SHA256SUMS for the release
# packages found in OUTPUT. Every time stamp is SOURCE_DATE_EPOCH, which
# must be set.
#
#   make_package.sh deb BUILD OUTPUT NAME CONTROL -- RELEASE_NAMES...
#   make_package.sh tarball|zip BUILD OUTPUT NAME -- RELEASE_NAMES...
#
# CONTROL is the Debian control file without its Depends and Installed-Size,
# which are filled in here (%DEPENDS%, %INSTALLED_SIZE%).
set -euo pipefail
# The one place where the builder's umask is set aside: every folder the
# staging makes is rwxr-xr-x, and the install rules give the files theirs.
umask 022
: "${SOURCE_DATE_EPOCH:?SOURCE_DATE_EPOCH must be set}"
kind=$1 build=$2 output=$3 name=$4
shift 4
control=
if [ "$kind" = deb ]; then
  control=$1
  shift
fi
[ "$1" = -- ] && shift
stage=$build/package-stage/$kind
rm -rf "$stage"
mkdir -p "$stage" "$output"
# Installs the components given into the stage at `prefix`, stripped.
install_into() {  # prefix, component...
  local prefix=$1
  shift
  for component in "$@"; do
    cmake --install "$build" --prefix "$prefix" --strip --component "$component" >/dev/null
  done
}

# Every staged file and folder is dated SOURCE_DATE_EPOCH, however old or
# new its source is.
date_stage() {
  find "$stage" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
}

case $kind in
  deb)
    install_into "$stage/usr" Unspecified debian
    mkdir "$stage/DEBIAN"
    (cd "$stage" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$stage/DEBIAN/md5sums"
    # The libraries the command needs, as dpkg-shlibdeps finds them; it
    # wants a source package's control file to read.
    mkdir -p "$build/package-stage/shlibs/debian"
    printf 'Source: diskpeel\n\nPackage: diskpeel\nArchitecture: any\n' \
      >"$build/package-stage/shlibs/debian/control"
    depends=$(cd "$build/package-stage/shlibs" && dpkg-shlibdeps -O "$stage/usr/bin/diskpeel" |
      sed -n 's/^shlibs:Depends=//p')
    size=$(du -sk --apparent-size "$stage/usr" | cut -f1)
    sed -e "s/%DEPENDS%/$depends/" -e "s/%INSTALLED_SIZE%/$size/" "$control" >"$stage/DEBIAN/control"
    date_stage
    # Entries owned by root, in name order, dated SOURCE_DATE_EPOCH.
    dpkg-deb --root-owner-group --build "$stage" "$output/$name.part" >/dev/null
    ;;
  tarball)
    top=${name%.tar.gz}
    install_into "$stage/$top" Unspecified tarball
    date_stage
    tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
      --mtime="@$SOURCE_DATE_EPOCH" -C "$stage" "$top" | gzip -9 --no-name >"$output/$name.part"
    ;;
  zip)
    top=${name%.zip}
    install_into "$stage/$top" Unspecified
    date_stage
    (
      cd "$stage"
      find "$top" -type f | LC_ALL=C sort >files
      # No owner, no extra times, no folder entries; a zip's times are
      # local, so the local time is UTC.
      TZ=UTC0 zip -X -D -9 -q "$output/$name.part" -@ <files
    )
    ;;
  *)
    echo "make_package.sh: no such kind of package: $kind" >&2
    exit 2
    ;;
esac
mv "$output/$name.part" "$output/$name"

cd "$output"
for release in "$@"; do
  if [ -f "$release" ]; then sha256sum "$release"; fi
done >SHA256SUMS.part
mv SHA256SUMS.part SHA256SUMS
