#!/usr/bin/env bash
# Installs what is missing, builds both executables and runs the viewer on the sample site in
# examples/site. The viewer opens the browser and ends by itself once no page of it is open.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages
build_native
build_windows

packer="$HELP_NATIVE_BUILD/pack-help-site"
if [[ -x "$packer" ]]; then
  sample_dir="$HELP_ROOT/build/sample"
  mkdir -p "$sample_dir"
  "$packer" "$HELP_NATIVE_BUILD/help-viewer" "$HELP_ROOT/examples/site" "$sample_dir/help-viewer"
  if [[ -x "$HELP_WINDOWS_BUILD/help-viewer.exe" ]]; then
    "$packer" "$HELP_WINDOWS_BUILD/help-viewer.exe" "$HELP_ROOT/examples/site" \
      "$sample_dir/help-viewer.exe"
    echo "Packed Windows viewer: $sample_dir/help-viewer.exe"
  fi
  viewer="$sample_dir/help-viewer"
else
  echo "pack-help-site is not built yet: running the viewer without a packed site."
  viewer="$HELP_NATIVE_BUILD/help-viewer"
fi

echo "Serving on http://127.0.0.1:4587/ (ends about 2 to 4 minutes after the last page closes)"
exec "$viewer" "$@"
