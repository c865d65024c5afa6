# Sourced once by every shell of the script pool (and never run on its own): functions the
# shell check scripts beside it share.

# report STATUS TEST VALUE: one report line about this host.
report() {
  printf '%s\t%s\t%s\t%s\n' "$1" "$HIVREL_HOST" "$2" "$3"
}

# level VALUE WARN CRIT: OK, WARN or CRIT for a number against two thresholds.
level() {
  if [ "$1" -ge "$3" ]; then echo CRIT
  elif [ "$1" -ge "$2" ]; then echo WARN
  else echo OK
  fi
}
