# Sourced by scripts/run, scripts/test and .ci/run: the jobs they run at
# once, and their first stages (install, configure, build), each said as it
# starts. The sourcing script sets `me` (its name in messages) first.
#
# MIREL_JOBS: how many compilers (and, in scripts/test, tests) run at once;
# unset or empty, as many as the machine has cores (nproc).

# A line of what the script is doing, on standard output.
say() { echo "$me: $*"; }

# Sets `jobs` from MIREL_JOBS (or nproc); a value that is not a count of jobs
# ends the script with exit status 2, before anything is installed or built.
read_jobs() {
    local given=${MIREL_JOBS:-}
    if [ -z "$given" ]; then
        jobs=$(nproc)
        jobs_source="every core; MIREL_JOBS=N for fewer"
        return
    fi
    if ! [[ $given =~ ^[1-9][0-9]{0,3}$ ]]; then
        echo "$me: MIREL_JOBS takes a whole number of jobs at once, from 1 to 9999, not" \
            "'$given' (unset, every core: $(nproc))" >&2
        exit 2
    fi
    jobs=$given
    jobs_source="MIREL_JOBS"
}

# Installs what is missing, configures build/ and builds it with $jobs jobs.
install_and_build() {
    install_missing
    configure_and_build
}

install_missing() {
    say "installing the Debian packages missing, if any (scripts/setup)"
    scripts/setup
}

configure_and_build() {
    say "configuring build/ (cmake --preset default)"
    cmake --preset default >/dev/null
    say "building with $jobs jobs at once ($jobs_source)"
    say "a first build takes from 5 minutes to over an hour, later ones less"
    cmake --build --preset default -j "$jobs"
}
