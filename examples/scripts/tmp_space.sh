#!/bin/sh
# How full /tmp is: WARN from 80%, CRIT from 90%.
# The pool's shells have sourced common.sh already; a direct run sources it here.
command -v report >/dev/null 2>&1 || . "$HIVREL_SCRIPTS/common.sh"
used=$(df -P /tmp | awk 'NR == 2 { sub("%", "", $5); print $5 }')
report "$(level "$used" 80 90)" tmp_space "$used% used"
