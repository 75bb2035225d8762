# Bash completion for orv42: its options, the values of --mode and --web, the switches' true/false
# and the command words. `cmake --install` puts it in share/bash-completion/completions/orv42, where
# the bash-completion package loads it on first use; it needs nothing from that package.

_orv42() {
    local options="--mode --identity --words --passphrase --stretch --debug --web --trust-proxy
                   --external-url --listen --tls-cert --tls-key --version --dev --verify-interval --store --store-wait-replicas --export-tokens --rate-limit --rate-burst --callback-allow --callback-ca --metrics-listen --io-threads --help"
    local valued=" mode identity words passphrase stretch web external-url listen tls-cert tls-key verify-interval store store-wait-replicas rate-limit rate-burst callback-allow callback-ca metrics-listen io-threads "
    local switches=" debug trust-proxy version dev export-tokens "
    local commands="generate identity device wallet approval-key verify validate help"
    COMPREPLY=()

    # Bash also splits words at the characters of COMP_WORDBREAKS ("--web=internal", "--listen
    # 127.0.0.1:9990"); pieces that touch on the line are joined again into the arguments the
    # program will see, up to the word under the cursor.
    local -a words=()
    local i pos=0 apart word
    for ((i = 0; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        apart=1
        if [[ -n ${COMP_LINE-} ]]; then
            apart=0
            while [[ ${COMP_LINE:pos:1} == [[:space:]] ]]; do
                pos=$((pos + 1))
                apart=1
            done
            pos=$((pos + ${#word}))
        fi
        ((i == 0)) && continue
        if ((apart || ${#words[@]} == 0)); then
            words+=("$word")
        else
            words[-1]+=$word
        fi
    done
    ((${#words[@]})) || words=("")
    local cur=${words[-1]}
    local count=$((${#words[@]} - 1))

    # Walk the finished words like the parser: options (one or two dashes) and their values, up to
    # a lone "--" or the first other word, which is the command.
    local value_of="" place=options name
    for ((i = 0; i < count; i++)); do
        word=${words[i]}
        if [[ -n $value_of ]]; then
            value_of=""
        elif [[ $place != options ]]; then
            place=arguments
        elif [[ $word == "--" ]]; then
            place=command
        elif [[ $word == -?* ]]; then
            name=${word#-}
            name=${name#-}
            [[ $name != *=* && $valued == *" $name "* ]] && value_of=$name
        else
            place=arguments
        fi
    done

    if [[ -z $value_of && $place == options && $cur == -*=* ]]; then
        name=${cur%%=*}
        name=${name#-}
        name=${name#-}
        value_of=$name
        cur=${cur#*=}
        [[ $switches == *" $name "* ]] && value_of=switch
    fi

    local candidates=""
    if [[ -n $value_of ]]; then
        case $value_of in
            mode) candidates="orv42 bip39" ;;
            web) candidates="internal external" ;;
            switch) candidates="true false" ;;
            tls-cert | tls-key | callback-ca)
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
                return 0
                ;;
        esac
    elif [[ $place == arguments ]]; then
        # The commands read no arguments; --help still counts anywhere on the line.
        [[ $cur == -* ]] && candidates="--help"
    elif [[ $place == command ]]; then
        candidates=$commands
    elif [[ $cur == -* ]]; then
        candidates=$options
    else
        candidates=$commands
    fi
    [[ -n $candidates ]] && mapfile -t COMPREPLY < <(compgen -W "$candidates" -- "$cur")
    return 0
}

complete -F _orv42 orv42
