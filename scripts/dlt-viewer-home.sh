# Sourced by the dlt-viewer scripts: a private HOME in which dlt-viewer loads the plugin from
# the build tree and nothing of the user's own settings. dlt-viewer reads its settings from
# $HOME/.dlt/config/config.ini (keys as QSettings writes them), the plugin its descriptor sets
# from $HOME/.dlt/config/qel-dlt-viewer-plugin.conf.

QEL_VIEWER_PLUGIN_NAME="QEL Logging Plugin"

# make_viewer_home DIR PLUGIN MODE [DESCRIPTOR_SET...]
#   PLUGIN: the plugin module, or empty for a viewer without it.
#   MODE: the plugin's mode in the viewer: 1 enabled, 2 enabled with its panel shown.
make_viewer_home() {
    local home=$1 plugin=$2 mode=$3
    shift 3
    mkdir -p "$home/.dlt/config" "$home/plugins" "$home/runtime"
    chmod 700 "$home/runtime"
    local use_plugins=0
    if [ -n "$plugin" ]; then
        ln -s "$(realpath "$plugin")" "$home/plugins/"
        use_plugins=1
    fi
    # filterCache=0: the viewer would otherwise write an index cache beside the input file.
    cat > "$home/.dlt/config/config.ini" <<EOF
[startup]
pluginsPath=$use_plugins
pluginsPathName=$home/plugins
filterCache=0

[plugin]
pluginmodefor${QEL_VIEWER_PLUGIN_NAME// /%20}=$mode
EOF
    {
        echo "# descriptor sets of application protobuf types"
        local set
        for set in "$@"; do
            echo "descriptors = $(realpath "$set")"
        done
    } > "$home/.dlt/config/qel-dlt-viewer-plugin.conf"
}

# in_viewer_home DIR COMMAND...: runs COMMAND with DIR as its HOME, and in a network namespace
# of its own where the system allows one: dlt-viewer loads its Test Robot plugin whatever its
# settings, and that plugin listens on port 4490 of every interface. The viewer needs no
# network for what these scripts do.
in_viewer_home() {
    local home=$1
    shift
    local isolate=()
    if unshare --user --map-root-user --net true 2>/dev/null; then
        isolate=(unshare --user --map-root-user --net)
    fi
    HOME="$home" XDG_RUNTIME_DIR="$home/runtime" XDG_CONFIG_HOME="$home/.config" \
        XDG_CACHE_HOME="$home/.cache" ${isolate[@]+"${isolate[@]}"} "$@"
}
