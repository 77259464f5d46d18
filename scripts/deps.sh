# Installs the Debian packages named as arguments that are not installed yet.
# Sourced by the other scripts; runs apt-get only when something is missing.
# APT_INSTALL_OPTIONS, when set, is passed to apt-get install.
install_missing() {
    local missing=()
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q ${APT_INSTALL_OPTIONS:-} "${missing[@]}"
}
