// Kestralon 2.1, module one: main, Proc_1 to Proc_5, and every global.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kest.h"

void Proc_1(Rec_Pointer Ptr_Val_Par);
void Proc_2(One_Fifty *Int_Par_Ref);
void Proc_3(Rec_Pointer *Ptr_Ref_Par);
void Proc_4();
void Proc_5();

Rec_Pointer Ptr_Glob;
Rec_Pointer Next_Ptr_Glob;
int Int_Glob;
Boolean Bool_Glob;
char Ch_1_Glob;
char Ch_2_Glob;
int Arr_1_Glob[50];
int Arr_2_Glob[50][50];

long Begin_Time;
long End_Time;
long User_Time;
float Microseconds;
float Kestralons_Per_Second;

#define Min_User_Time 2
#define Mic_Secs_Per_Second 1000000.0

int main()
{
    // Every local is defined before the report can read it, so a report
    // after zero runs prints known values and every string it prints is
    // terminated inside its array: these start at zero or empty, and
    // Str_1_Loc gets its text in the set-up below, before the first run.
    One_Fifty Int_1_Loc = 0;
    One_Fifty Int_2_Loc = 0;
    One_Fifty Int_3_Loc = 0;
    char Ch_Index = 0;
    Enumeration Enum_Loc = Ident_1;
    Str_30 Str_1_Loc;
    Str_30 Str_2_Loc = "";
    int Run_Index;
    int Number_Of_Runs;

    Next_Ptr_Glob = (Rec_Pointer)malloc(sizeof(record));
    Ptr_Glob = (Rec_Pointer)malloc(sizeof(record));
    if (Next_Ptr_Glob == 0 || Ptr_Glob == 0) {
        fprintf(stderr, "kestralon: cannot allocate the two benchmark records; "
                        "give the target more heap\n");
        return 1;
    }
    // The runs fill the second record; until then it reads as zeros.
    memset(Next_Ptr_Glob, 0, sizeof(record));

    Ptr_Glob->Ptr_Comp = Next_Ptr_Glob;
    Ptr_Glob->Discr = Ident_1;
    Ptr_Glob->variant.var_1.Enum_Comp = Ident_3;
    Ptr_Glob->variant.var_1.Int_Comp = 40;
    strcpy(Ptr_Glob->variant.var_1.Str_Comp, "KESTRALON PROGRAM, SOME STRING");
    strcpy(Str_1_Loc, "KESTRALON PROGRAM, 1'ST STRING");

    Arr_2_Glob[8][7] = 10;

    printf("\n");
    printf("Kestralon Benchmark, Version 2.1 (Language: C)\n");
    printf("\n");
    printf("Program compiled without 'register' attribute\n");
    printf("\n");
    printf("Please give the number of runs through the benchmark: ");
    {
        // Input without a number leaves n at 0: no runs.
        int n = 0;
        scanf("%d", &n);
        Number_Of_Runs = n;
    }
    printf("\n");

    printf("Execution starts, %d runs through Kestralon\n", Number_Of_Runs);

    Begin_Time = time((time_t *)0);

    // The end test comes before the increment, so a count of the largest
    // int never needs Run_Index to pass it.
    if (Number_Of_Runs > 0) {
        Run_Index = 1;
        for (;;) {
            Proc_5();
            Proc_4();
            Int_1_Loc = 2;
            Int_2_Loc = 3;
            strcpy(Str_2_Loc, "KESTRALON PROGRAM, 2'ND STRING");
            Enum_Loc = Ident_2;
            Bool_Glob = !Func_2(Str_1_Loc, Str_2_Loc);
            while (Int_1_Loc < Int_2_Loc) {
                Int_3_Loc = 5 * Int_1_Loc - Int_2_Loc;
                Proc_7(Int_1_Loc, Int_2_Loc, &Int_3_Loc);
                Int_1_Loc += 1;
            }
            Proc_8(Arr_1_Glob, Arr_2_Glob, Int_1_Loc, Int_3_Loc);
            Proc_1(Ptr_Glob);
            for (Ch_Index = 'A'; Ch_Index <= Ch_2_Glob; ++Ch_Index) {
                if (Enum_Loc == Func_1(Ch_Index, 'C')) {
                    Proc_6(Ident_1, &Enum_Loc);
                    strcpy(Str_2_Loc, "KESTRALON PROGRAM, 3'RD STRING");
                    Int_2_Loc = Run_Index;
                    Int_Glob = Run_Index;
                }
            }
            Int_2_Loc = Int_2_Loc * Int_1_Loc;
            Int_1_Loc = Int_2_Loc / Int_3_Loc;
            Int_2_Loc = 7 * (Int_2_Loc - Int_3_Loc) - Int_1_Loc;
            Proc_2(&Int_1_Loc);
            if (Run_Index == Number_Of_Runs)
                break;
            ++Run_Index;
        }
    }

    End_Time = time((time_t *)0);

    printf("Execution ends\n");
    printf("\n");
    printf("Final values of the variables used in the benchmark:\n");
    printf("\n");
    printf("Int_Glob:            %d\n", Int_Glob);
    printf("        should be:   %d\n", 5);
    printf("Bool_Glob:           %d\n", Bool_Glob);
    printf("        should be:   %d\n", 1);
    printf("Ch_1_Glob:           %c\n", Ch_1_Glob);
    printf("        should be:   %c\n", 'A');
    printf("Ch_2_Glob:           %c\n", Ch_2_Glob);
    printf("        should be:   %c\n", 'B');
    printf("Arr_1_Glob[8]:       %d\n", Arr_1_Glob[8]);
    printf("        should be:   %d\n", 7);
    printf("Arr_2_Glob[8][7]:    %d\n", Arr_2_Glob[8][7]);
    printf("        should be:   Number_Of_Runs + 10\n");
    printf("Ptr_Glob->\n");
    printf("  Ptr_Comp:          %d\n", (int)(intptr_t)Ptr_Glob->Ptr_Comp);
    printf("        should be:   (implementation-dependent)\n");
    printf("  Discr:             %d\n", Ptr_Glob->Discr);
    printf("        should be:   %d\n", 0);
    printf("  Enum_Comp:         %d\n", Ptr_Glob->variant.var_1.Enum_Comp);
    printf("        should be:   %d\n", 2);
    printf("  Int_Comp:          %d\n", Ptr_Glob->variant.var_1.Int_Comp);
    printf("        should be:   %d\n", 17);
    printf("  Str_Comp:          %s\n", Ptr_Glob->variant.var_1.Str_Comp);
    printf("        should be:   KESTRALON PROGRAM, SOME STRING\n");
    printf("Next_Ptr_Glob->\n");
    printf("  Ptr_Comp:          %d\n", (int)(intptr_t)Next_Ptr_Glob->Ptr_Comp);
    printf("        should be:   (implementation-dependent), same as above\n");
    printf("  Discr:             %d\n", Next_Ptr_Glob->Discr);
    printf("        should be:   %d\n", 0);
    printf("  Enum_Comp:         %d\n", Next_Ptr_Glob->variant.var_1.Enum_Comp);
    printf("        should be:   %d\n", 1);
    printf("  Int_Comp:          %d\n", Next_Ptr_Glob->variant.var_1.Int_Comp);
    printf("        should be:   %d\n", 18);
    printf("  Str_Comp:          %s\n", Next_Ptr_Glob->variant.var_1.Str_Comp);
    printf("        should be:   KESTRALON PROGRAM, SOME STRING\n");
    printf("Int_1_Loc:           %d\n", Int_1_Loc);
    printf("        should be:   %d\n", 5);
    printf("Int_2_Loc:           %d\n", Int_2_Loc);
    printf("        should be:   %d\n", 13);
    printf("Int_3_Loc:           %d\n", Int_3_Loc);
    printf("        should be:   %d\n", 7);
    printf("Enum_Loc:            %d\n", Enum_Loc);
    printf("        should be:   %d\n", 1);
    printf("Str_1_Loc:           %s\n", Str_1_Loc);
    printf("        should be:   KESTRALON PROGRAM, 1'ST STRING\n");
    printf("Str_2_Loc:           %s\n", Str_2_Loc);
    printf("        should be:   KESTRALON PROGRAM, 2'ND STRING\n");
    printf("\n");

    // Unsigned subtraction: a clock that wraps between the readings still
    // gives a defined 32-bit difference.
    User_Time = (long)((unsigned long)End_Time - (unsigned long)Begin_Time);

    if (User_Time < Min_User_Time) {
        printf("Measured time too small to obtain meaningful results\n");
        printf("Please increase number of runs\n");
        printf("\n");
    } else {
        Microseconds = (float)((double)(float)User_Time * Mic_Secs_Per_Second
                               / (double)(float)Number_Of_Runs);
        Kestralons_Per_Second = (float)Number_Of_Runs / (float)User_Time;
        printf("Microseconds for one run through Kestralon: ");
        printf("%6.1f \n", Microseconds);
        printf("Kestralons per Second:                      ");
        printf("%6.1f \n", Kestralons_Per_Second);
        printf("\n");
    }

    return 0;
}

void Proc_1(Rec_Pointer Ptr_Val_Par)
{
    Rec_Pointer Next_Record = Ptr_Val_Par->Ptr_Comp;

    *Next_Record = *Ptr_Glob;
    Ptr_Val_Par->variant.var_1.Int_Comp = 5;
    Next_Record->variant.var_1.Int_Comp = 5;
    Next_Record->Ptr_Comp = Ptr_Val_Par->Ptr_Comp;
    Proc_3(&Next_Record->Ptr_Comp);
    if (Next_Record->Discr == Ident_1) {
        Next_Record->variant.var_1.Int_Comp = 6;
        Proc_6(Ptr_Val_Par->variant.var_1.Enum_Comp, &Next_Record->variant.var_1.Enum_Comp);
        Next_Record->Ptr_Comp = Ptr_Glob->Ptr_Comp;
        Proc_7(Next_Record->variant.var_1.Int_Comp, 10, &Next_Record->variant.var_1.Int_Comp);
    } else {
        *Ptr_Val_Par = *Ptr_Val_Par->Ptr_Comp;
    }
}

void Proc_2(One_Fifty *Int_Par_Ref)
{
    One_Fifty Int_Loc;
    Enumeration Enum_Loc;

    Int_Loc = *Int_Par_Ref + 10;
    Enum_Loc = Ident_1;
    if (Ch_1_Glob == 'A') {
        Int_Loc -= 1;
        *Int_Par_Ref = Int_Loc - Int_Glob;
    }
    (void)Enum_Loc;
}

void Proc_3(Rec_Pointer *Ptr_Ref_Par)
{
    // Without a first record there is no Int_Comp to update.
    if (Ptr_Glob != 0) {
        *Ptr_Ref_Par = Ptr_Glob->Ptr_Comp;
        Proc_7(10, Int_Glob, &Ptr_Glob->variant.var_1.Int_Comp);
    }
}

void Proc_4()
{
    Boolean Bool_Loc;

    Bool_Loc = Ch_1_Glob == 'A';
    Bool_Glob = Bool_Glob | Bool_Loc;
    Ch_2_Glob = 'B';
}

void Proc_5()
{
    Ch_1_Glob = 'A';
    Bool_Glob = 0;
}
