# Bash completion of tarnwick: the commands, --json, the fixed options,
# ssh-config's --install and --uninstall, .py and .sh scripts (also after
# start), local files for scp and ":" for its remote side. It never runs the
# program, so nothing reaches the service while typing.

# The words up to the cursor as the program will see them: bash splits
# "tw_0123456789abcdef:path" at ':' (a COMP_WORDBREAKS character), so the
# pieces that touch a ':' in COMP_LINE are joined again. Sets _tw_words and
# _tw_cur, the word at the cursor. No candidate is offered for a word with a
# ':' in it, so what bash replaces is always the whole word.
_tarnwick_words() {
  local line=${COMP_LINE:0:COMP_POINT} i word blank last=-1
  _tw_words=()
  for ((i = 0; i <= COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    blank=${line%%[![:space:]]*}
    line=${line#"$blank"}
    if ((last >= 0)) && [ -z "$blank" ] && [[ $word == :* || ${_tw_words[last]} == *: ]]; then
      _tw_words[last]+=$word
    else
      _tw_words+=("$word")
      last=$((${#_tw_words[@]} - 1))
    fi
    # A quoted word is longer in the line than in COMP_WORDS; the line's rest
    # is then left as it is.
    [[ $line == "$word"* ]] && line=${line#"$word"}
  done
  _tw_cur=${_tw_words[last]}
}

# compgen's lines as candidates; `compgen -f` and `-d` give file names.
_tarnwick_generated() {
  mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen "$@" -- "$_tw_cur")
}

_tarnwick_files() {
  compopt -o filenames 2>/dev/null
  _tarnwick_generated -f
}

# Scripts the program runs: .py and .sh files, and folders on the way to them.
_tarnwick_scripts() {
  compopt -o filenames 2>/dev/null
  _tarnwick_generated -d
  _tarnwick_generated -f -X '!*.py'
  _tarnwick_generated -f -X '!*.sh'
}

# The remote side of scp: ":" alone (the machine of the saved lease) or after
# a whole machine ID, with the remote path the user's to type.
_tarnwick_remote() {
  if [ -z "$_tw_cur" ]; then
    COMPREPLY+=(:)
  elif [[ $_tw_cur =~ ^tw_[0-9a-f]{16}$ ]]; then
    COMPREPLY+=("$_tw_cur:")
  fi
  compopt -o nospace 2>/dev/null
}

_tarnwick() {
  COMPREPLY=()
  local _tw_words _tw_cur
  _tarnwick_words
  local first=1 count=${#_tw_words[@]}
  [ "$count" -gt 2 ] && [ "${_tw_words[1]}" = --json ] && first=2
  # The cursor's place after the command word: 0 on the command word itself.
  local at=$((count - 1 - first))

  if ((at == 0)); then
    local words="exec new resume list info stop start attach doctor"
    # ssh, scp, tunnel, ssh-config and forward refuse --json, and the fixed
    # options stand alone.
    if ((first == 1)); then
      words="ssh $words scp tunnel ssh-config forward"
      [[ $_tw_cur == -* ]] && words="--json --help --version --licenses"
    fi
    _tarnwick_generated -W "$words"
    [[ $_tw_cur == -* ]] || _tarnwick_scripts
    return
  fi

  case ${_tw_words[first]} in
    ssh | exec)
      # [id] [--] command...: the remote command is not completed here.
      local word=$((first + 1))
      [[ ${_tw_words[word]} == tw_* ]] && ((at > 1)) && word=$((word + 1))
      ((word == count - 1)) && _tarnwick_generated -W --
      ;;
    scp)
      # One side is local, the other [id]:path: a word with a ':' is remote.
      [[ $_tw_cur == *:* ]] && return
      if ((at == 1)); then
        _tarnwick_files
        [ -n "$_tw_cur" ] || _tarnwick_remote
      elif ((at == 2)); then
        if [[ ${_tw_words[first + 1]} == *:* ]]; then
          _tarnwick_files
        else
          _tarnwick_remote
        fi
      fi
      ;;
    ssh-config)
      # --install or --uninstall, then the optional ID, which is not completed.
      ((at == 1 && first == 1)) && _tarnwick_generated -W "--install --uninstall"
      ;;
    start)
      # A script, then its arguments, which are local files.
      if ((at == 1)); then
        _tarnwick_scripts
      else
        _tarnwick_files
      fi
      ;;
    *.py | *.sh)
      _tarnwick_files
      ;;
  esac
}

# Also used for ./tarnwick and any other path ending in /tarnwick.
complete -F _tarnwick tarnwick
