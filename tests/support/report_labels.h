// The 20 counter labels of every report, in report order, with their "= ":
// the texts the reports must show, written out here once for the tests.
#ifndef TARVEL_TESTS_SUPPORT_REPORT_LABELS_H
#define TARVEL_TESTS_SUPPORT_REPORT_LABELS_H

inline const char* const reportLabelTexts[20] = {
    "Number of loops                   = ",     "Number of file repair errors      = ",
    "Number of lock contentions        = ",     "Number of spin locks              = ",
    "Number of passing 2nd locks       = ",     "Number of forced lock failures    = ",
    "Number of unlock errors           = ",     "Number of spin unlocks            = ",
    "Number of unexpected signatures   = ",     "Number of forced signature errors = ",
    "Number of misplaced signatures    = ",     "Number of seek errors             = ",
    "Number of seek location errors    = ",     "Number of write errors            = ",
    "  ... while writing signature         = ", "  ... while restoring original data   = ",
    "Number of write size errors       = ",     "Number of read errors             = ",
    "Number of read size errors        = ",     "Number of readback verify errors  = ",
};

#endif
