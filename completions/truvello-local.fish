# fish completion for truvello-local: commands, the flags of each command (in
# their --flag form), file names after the flags that take a file, and the
# languages after --lang.

set -l commands clean rehearse version help

complete -c truvello-local -f
complete -c truvello-local -n "not __fish_seen_subcommand_from $commands" -a clean -d 'Clean a list of addresses'
complete -c truvello-local -n "not __fish_seen_subcommand_from $commands" -a rehearse -d 'Replay past sign-ups against sign-up policy rules'
complete -c truvello-local -n "not __fish_seen_subcommand_from $commands" -a version -d 'Print the version'
complete -c truvello-local -n "not __fish_seen_subcommand_from $commands" -l version -s V -d 'Print the version'
complete -c truvello-local -n "not __fish_seen_subcommand_from $commands" -a help -d 'Print a short usage text'

# Flags of both commands.
set -l both '__fish_seen_subcommand_from clean rehearse'
complete -c truvello-local -n $both -l api-url -x -d 'API base URL'
complete -c truvello-local -n $both -l budget -x -d 'Most mailbox credits this run may spend'
complete -c truvello-local -n $both -l dry-run -d 'Show which addresses would be sent, and send nothing'
complete -c truvello-local -n $both -l email-column -x -d 'Column that holds the address'
complete -c truvello-local -n $both -l excel -d 'Write the CSV for a spreadsheet (byte-order mark, CRLF, your list separator)'
complete -c truvello-local -n $both -l history -r -F -d 'Your own history (never leaves this machine)'
complete -c truvello-local -n $both -l lang -x -a 'en es' -d 'Language of reasons and summary'
complete -c truvello-local -n $both -l no-dns -d 'Skip the DNS lookups'
complete -c truvello-local -n $both -l now -x -d 'Reference date for the age of your history'
complete -c truvello-local -n $both -l out -r -F -d 'Write the per-address CSV to this file'
complete -c truvello-local -n $both -l poll-interval -x -d 'Time between status checks of a batch'
complete -c truvello-local -n $both -l sheet -x -d 'The sheet of an Excel workbook to read'
complete -c truvello-local -n $both -l state -r -F -d 'Resume state file'
complete -c truvello-local -n $both -l summary-json -r -F -d 'Also write the summary as one JSON object to this file'
complete -c truvello-local -n $both -l wait -x -d 'How long to wait for the batches'

# Flags of one command.
complete -c truvello-local -n '__fish_seen_subcommand_from clean' -l keep-columns -d 'Write every column of the list, then the decision'
complete -c truvello-local -n '__fish_seen_subcommand_from clean' -l list -r -F -d 'Addresses to clean (CSV or JSONL)'
complete -c truvello-local -n '__fish_seen_subcommand_from clean' -l only -x -a 'send do_not_send review not_checked' -d 'Write only the rows with these actions'
complete -c truvello-local -n '__fish_seen_subcommand_from rehearse' -l outcome-column -x -d 'Column that says how the sign-up ended'
complete -c truvello-local -n '__fish_seen_subcommand_from rehearse' -l signups -r -F -d 'Past sign-ups (CSV or JSONL)'
