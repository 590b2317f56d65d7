#!/usr/bin/env bash
# A console program that answers like TarvelO, shows one running screen and
# then ends on its own with exit code 3: a copy that stops during the test.
printf '\nOrvesta file lock tester: TarvelO v1.10 Revision 2 \n\n'
printf '\nDo you want to test second locks? [y/n] y\b'
IFS= read -rsn1 _ || exit 1
printf '\nDo you want to force random errors? [y/n] n\b'
IFS= read -rsn1 _ || exit 1
printf '\nPlease enter the FULL pathname for the LOG file\nor press <ENTER> to accept the default.\n> C:\\TARVEL.LOG'
IFS= read -rs _ || exit 1
printf '\nPlease enter the FULL pathname for the TEST file\nor press <ENTER> to accept the default.\n> LOCKTST.LCK'
IFS= read -rs _ || exit 1
printf '\nEnter ID string (up to 30 characters):'
IFS= read -rs _ || exit 1
printf 'TarvelO v1.10 Revision 2   (c)\nPress any key to terminate. \n\nSignature: "OS2X"\t\t\tElapsed time   0.00 minutes \n'
for label in "Number of loops                   = 5" "Number of file repair errors      = 0" \
    "Number of lock contentions        = 0" "Number of spin locks              = 0" \
    "Number of passing 2nd locks       = 0" "Number of forced lock failures    = 0" \
    "Number of unlock errors           = 0" "Number of spin unlocks            = 0" \
    "Number of unexpected signatures   = 0" "Number of forced signature errors = 0" \
    "Number of misplaced signatures    = 0" "Number of seek errors             = 0" \
    "Number of seek location errors    = 0" "Number of write errors            = 0" \
    "  ... while writing signature         = 0" "  ... while restoring original data   = 0" \
    "Number of write size errors       = 0" "Number of read errors             = 0" \
    "Number of read size errors        = 0" "Number of readback verify errors  = 0"; do
    printf '%s \n' "$label"
done
sleep 0.5
exit 3
