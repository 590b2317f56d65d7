# The [global] section of a Samba server of the lab's own: on ADDRESS only,
# its state under STATE (nothing of the machine's Samba set-up is read or
# written), its log at LOG, SMB 2.1 and up, no printing. Sourced by the
# namespace lab (lib.sh) and by the kernel lab's server guest (guest.sh).
lab_smb_global() {  # ADDRESS STATE LOG
    cat <<EOF2
[global]
  interfaces = $1/24
  bind interfaces only = yes
  smb ports = 445
  disable netbios = yes
  server role = standalone server
  security = user
  map to guest = never
  passdb backend = tdbsam:$2/private/passdb.tdb
  private dir = $2/private
  lock directory = $2/lock
  state directory = $2/state
  cache directory = $2/cache
  pid directory = $2/run
  ncalrpc dir = $2/ncalrpc
  binddns dir = $2/bind-dns
  log file = $3
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  server min protocol = SMB2_10
EOF2
}
